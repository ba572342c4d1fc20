/*
 * Makes numbered items ahead of the thread that consumes them, in a fixed ring of slots that are
 * reused. Helpers, and the taker if allowed, claim numbers from next_, make each item outside the
 * lock and record it in holds_. The taker calls wait for an item, uses its slot, then calls
 * release, which opens the slot to the item one lap later. A separate turn counter lets threads
 * run a step in item order.
 */
#include "ahead.h"

#include <algorithm>
#include <cassert>
#include <system_error>

namespace sonbit::batch {

Ahead::Ahead(std::uint64_t items, std::size_t slots, std::uint32_t helpers, Make make, bool takerHelps)
    : items_(items), slots_(std::max<std::size_t>(slots, 1)), make_(std::move(make)), freeFor_(slots_),
      holds_(slots_, none), waitingFor_(slots_, 0), freed_(slots_), takerHelps_(takerHelps)
{
    for (std::size_t s = 0; s < slots_; ++s)
        freeFor_[s] = s;
    try {
        for (std::uint32_t h = 0; h < helpers && threadsBuilt; ++h)
            threads_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
    }
}

Ahead::~Ahead()
{
    {
        // Set under the lock, so a thread that has just tested stopping_ cannot miss the wake.
        // made_ gets no wake here: nobody may still be in wait.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (std::condition_variable& freed : freed_)
        freed.notify_all();
    turned_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

// Needs mutex_ held, as it reads freeFor_. It claims only an item whose slot is already free,
// since the taker would otherwise block on a slot that it may have to release itself.
std::uint64_t Ahead::claimForTaker()
{
    std::uint64_t next = next_.load();
    // (A helper may take it between the load and the exchange: then the
    // taker sleeps this time.)
    if (next < items_ && freeFor_[slotOf(next)] == next && next_.compare_exchange_strong(next, next + 1))
        return next;
    return none;
}

std::size_t Ahead::wait(std::uint64_t item)
{
    const std::size_t s = slotOf(item);
    for (;;) {
        std::uint64_t claimed = none;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The claimed item may be a later one than the one wanted, so the loop goes round
            // until holds_ shows the right item.
            if (takerHelps_ && holds_[s] != item)
                claimed = claimForTaker();
            if (claimed == none) {
                takerWaits_ = true;
                made_.wait(lock, [&] { return holds_[s] == item; });
                takerWaits_ = false;
                return s;
            }
        }
        // Made here as a helper makes it, outside the lock.
        const std::size_t c = slotOf(claimed);
        make_(claimed, c);
        const std::lock_guard<std::mutex> lock(mutex_);
        holds_[c] = claimed;
        if (claimed == item)
            return s;
    }
}

void Ahead::release(std::uint64_t item)
{
    // Each side wakes the other only where it sleeps: a wake is a system
    // call, and most hand-overs find the other side busy.
    const std::size_t s = slotOf(item);
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // With 4 slots, releasing item 1 leaves its slot free for item 5 and no other.
        freeFor_[s] = item + slots_;
        waiting = waitingFor_[s] > 0;
    }
    // With more helpers than slots, several can sleep on one slot for different laps, so all wake
    // and each tests its own item.
    if (waiting)
        freed_[s].notify_all();
}

bool Ahead::awaitTurn(std::uint64_t item)
{
    for (std::uint32_t spin = 0; spin < turnSpins; ++spin) {
        if (turn_.load() == item)
            return true;
        if (spin >= turnSpins / 2)
            std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before turn_ is tested again, so passTurn either sees the sleeper or the sleeper
    // sees the new turn.
    ++turnSleepers_;
    turned_.wait(lock, [&] { return stopping_ || turn_.load() == item; });
    --turnSleepers_;
    return !stopping_;
}

void Ahead::passTurn(std::uint64_t item)
{
    turn_.store(item);
    if (turnSleepers_.load() > 0) {
        // Taken and let go, so that a helper between its test and its sleep
        // is asleep before the wake.
        {
            const std::lock_guard<std::mutex> lock(mutex_);
        }
        turned_.notify_all();
    }
}

void Ahead::help()
{
    for (;;) {
        // May run past items_, once per finishing helper, hence the range checks here and in
        // claimForTaker.
        const std::uint64_t item = next_++;
        if (item >= items_)
            return;
        const std::size_t s = slotOf(item);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++waitingFor_[s];
            freed_[s].wait(lock, [&] { return stopping_ || freeFor_[s] == item; });
            --waitingFor_[s];
            if (stopping_)
                return;
        }
        if (!make_(item, s))
            return;
        bool waiting = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            holds_[s] = item;
            waiting = takerWaits_;
        }
        if (waiting)
            made_.notify_one();
    }
}

} // namespace sonbit::batch
