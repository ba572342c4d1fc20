// Where the parts lie: one after another in the blob, or in the banks a
// mapper switches into the chip's window, none crossing a bank; and the
// register values that name them to the chip.
#include "pack.h"

#include <sonbit/sonbit.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <string>

namespace sonbit::pack {

namespace {

// The chip reads samples from $C000 to $FFFF: the address register counts
// 64-byte steps from $C000, the length register 16-byte steps from 1.
constexpr std::uint64_t windowStart = 0xC000, windowEnd = 0x10000;
constexpr std::uint64_t addressStep = 64, lengthStep = 16, lengthMax = 4081;
constexpr std::uint8_t loopFlag = 0x40;

std::uint64_t alignedUp(std::uint64_t at, std::uint64_t align)
{
    return (at + align - 1) / align * align;
}

std::string hex16(std::uint64_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "$%04X", static_cast<unsigned>(value));
    return text;
}

// A part that does not fit: its name and input, the bytes it needs and the
// most there is; nothing is written.
int doesNotFit(const Options& options, const Part& part, std::uint64_t free, const std::string& where)
{
    std::fprintf(stderr, "%s: %s: %s does not fit: %zu bytes needed, %llu free %s; nothing written\n", program,
                 options.inputs[part.input].path.c_str(), part.name.c_str(), part.bytes.size(),
                 static_cast<unsigned long long>(free), where.c_str());
    return 1;
}

} // namespace

int placeParts(const Options& options, const std::vector<Part*>& parts, std::vector<Bank>& banks)
{
    const Hardware& h = options.hardware;
    const std::uint64_t align = options.layout.align;
    // The options hold the reserve within the window (see checkHardware).
    assert(h.reserveEnd < windowEnd - h.base);
    const std::uint64_t window = windowEnd - h.reserveEnd - h.base;
    banks.clear();
    // A part longer than the length register names is refused by that rule
    // first, whatever room it would find.
    if (h.registers || h.table) {
        for (const Part* part : parts) {
            if (part->bytes.size() > lengthMax) {
                std::fprintf(stderr,
                             "%s: %s: %s is %zu bytes; the length register reaches %llu: give --max-bytes %llu\n"
                             "Try 'sonbit-pack --help'.\n",
                             program, options.inputs[part->input].path.c_str(), part->name.c_str(), part->bytes.size(),
                             static_cast<unsigned long long>(lengthMax), static_cast<unsigned long long>(lengthMax));
                return 2;
            }
        }
    }
    if (!h.banked()) {
        // One after another, each aligned; the window checked where the
        // chip is to read them.
        std::uint64_t at = 0;
        for (Part* part : parts) {
            at = alignedUp(at, align);
            part->blobAt = part->bankAt = at;
            if (h.placed() && at + part->bytes.size() > window)
                return doesNotFit(options, *part, at > window ? 0 : window - at,
                                  "in the window " + hex16(h.base) + "-" + hex16(h.base + window - 1));
            at += part->bytes.size();
        }
        if (h.placed())
            banks.push_back(Bank{at, window});
    } else {
        // Banks switched in at the base: each reaches bankSize bytes, or to
        // the reserved end of the window where it lies there.
        const std::uint64_t room = std::min(h.bankSize, window);
        std::vector<Part*> order = parts;
        if (h.packTight)
            std::stable_sort(order.begin(), order.end(),
                             [](const Part* a, const Part* b) { return a->bytes.size() > b->bytes.size(); });
        for (Part* part : order) {
            // In input order each part goes in the last bank or a new one;
            // packed tight, in the first bank it fits in.
            std::size_t bank = h.packTight ? 0 : (banks.empty() ? 0 : banks.size() - 1);
            for (;; ++bank) {
                if (bank == banks.size()) {
                    if (h.banks != 0 && banks.size() == h.banks) {
                        std::uint64_t most = 0;
                        for (const Bank& b : banks)
                            most = std::max(most, b.room - std::min(b.room, alignedUp(b.used, align)));
                        return doesNotFit(options, *part, most,
                                          "in any of " + std::to_string(h.banks) + " banks of " + std::to_string(room) +
                                              " bytes");
                    }
                    if (part->bytes.size() > room)
                        return doesNotFit(options, *part, room, "in a bank of " + std::to_string(room) + " bytes");
                    banks.push_back(Bank{0, room});
                }
                const std::uint64_t at = alignedUp(banks[bank].used, align);
                if (at + part->bytes.size() <= room) {
                    part->bank = bank;
                    part->bankAt = at;
                    part->blobAt = bank * h.bankSize + at;
                    banks[bank].used = at + part->bytes.size();
                    break;
                }
            }
        }
        // Each bank its own segment: a pattern without # names only one.
        if (banks.size() > 1 && h.segment.find('#') == std::string::npos) {
            std::fprintf(stderr,
                         "%s: --segment %s has no # for the bank's number, and the set takes %zu banks\n"
                         "Try 'sonbit-pack --help'.\n",
                         program, h.segment.c_str(), banks.size());
            return 2;
        }
    }
    if (!h.registers && !h.table)
        return 0;
    for (Part* part : parts) {
        const std::uint64_t address = h.base + part->bankAt;
        const Input& input = options.inputs[part->input];
        if (part->loopSplit) {
            std::fprintf(stderr,
                         "%s: %s: %s loops but is split into parts, and the chip loops one sample whole: give a "
                         "larger --max-bytes\nTry 'sonbit-pack --help'.\n",
                         program, input.path.c_str(), part->name.c_str());
            return 2;
        }
        // Both hold: the options asked --align 64 and 16n + 1 lengths.
        part->addressRegister = static_cast<std::uint8_t>((address - windowStart) / addressStep);
        part->lengthRegister = static_cast<std::uint8_t>((part->bytes.size() - 1) / lengthStep);
        part->rateRegister = static_cast<std::uint8_t>(input.settings.rate->index | (part->loops ? loopFlag : 0));
    }
    return 0;
}

} // namespace sonbit::pack
