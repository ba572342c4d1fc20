// Work made ahead on helper threads and taken in order by the thread that
// started them: the conversion's groups of batches (run.cpp), the optimal
// search's blocks on its way back (encode.cpp). Item i is made into slot
// i % slots once the taker is done with item i - slots, so the memory is
// the slots' whatever the length.
#pragma once

#include "helpers.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sonbit::batch {

class Ahead {
public:
    // make(item, slot) runs on a helper and fills the slot; false when the
    // run stops under it (awaitTurn said so).
    using Make = std::function<bool(std::uint64_t item, std::size_t slot)>;

    // Starts up to helpers threads (taken from the budget by the caller) for
    // items 0 .. items - 1; where a thread cannot be started, those that
    // were do the work, and with none, running() is false and the taker
    // makes every item itself. With takerHelps, a taker whose item is not
    // made yet makes the next item no helper has taken (where its slot is
    // free) rather than sleep: for makes that take no turns, which the
    // taker, waiting in one, could never pass.
    Ahead(std::uint64_t items, std::size_t slots, std::uint32_t helpers, Make make, bool takerHelps = false);
    ~Ahead(); // stops the helpers, made or not, and waits for them
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    bool running() const { return !threads_.empty(); }

    // The taker: the slot of item i once it is made, and done with it. A
    // make the taker runs (takerHelps) is marked made whatever it returns:
    // the make says a failure where its taker looks.
    std::size_t wait(std::uint64_t item);
    void release(std::uint64_t item);

    // A helper's turn in item order, for a value each item passes to the
    // next (the offset accumulator): awaitTurn(i) until item i's turn (false
    // when the run stops), passTurn(i + 1) once the next may go on. A turn
    // is short, so it spins a while before it sleeps.
    bool awaitTurn(std::uint64_t item);
    void passTurn(std::uint64_t item);

private:
    static constexpr std::uint64_t none = ~std::uint64_t{0};
    static constexpr std::uint32_t turnSpins = 2000;

    std::size_t slotOf(std::uint64_t item) const { return static_cast<std::size_t>(item % slots_); }
    void help();
    // Under the lock: the next item no helper has taken, where its slot is
    // free for it, now the taker's; none where there is none.
    std::uint64_t claimForTaker();

    std::uint64_t items_;
    std::size_t slots_;
    Make make_;
    std::atomic<std::uint64_t> next_{0};
    std::mutex mutex_;
    std::vector<std::uint64_t> freeFor_;    // the item each slot may take next
    std::vector<std::uint64_t> holds_;      // the item each slot holds, made
    std::vector<std::uint32_t> waitingFor_; // helpers asleep until a slot is free
    std::vector<std::condition_variable> freed_;
    std::condition_variable made_;
    bool takerWaits_ = false; // the taker is asleep until an item is made
    std::condition_variable turned_;
    std::atomic<std::uint64_t> turn_{0};
    std::atomic<std::uint32_t> turnSleepers_{0};
    bool stopping_ = false;
    bool takerHelps_ = false;
    std::vector<std::thread> threads_;
};

} // namespace sonbit::batch
