// What the sound hardware plays at: its two clocks and the 16 periods of
// each, and a rate as a user writes it.
#pragma once

#include <cstdint>
#include <string>

namespace sonbit {

constexpr int rateTables = 2; // NTSC, PAL
constexpr int ratesPerTable = 16;

// The table's rate in Hz, clock / period; 0 for an entry there is none of.
double tableRate(int table, int index);

// "ntsc" or "pal"; nullptr for no table.
const char* rateTableName(int table);

struct RateChoice {
    double hz = 0;  // as asked: the Hz given, or the entry's clock / period
    int table = -1; // the entry it is (or lies within 0.1% of); -1 for none
    int index = -1;
    bool named = false; // given as ntsc:N or pal:N
};

// A rate written as Hz (a decimal number above 0, at most maxHz) or as
// "ntsc:N" / "pal:N" (N 0 to 15); false with why otherwise, worded to
// follow "OPTION takes ".
bool rateFromText(const std::string& text, double maxHz, RateChoice& rate, std::string& why);

// The PITCH that plays a source of sourceRate frames a second at hz:
// round(sourceRate x 100 / hz), at least 1; 0 for a source rate of 0.
std::int32_t pitchForRate(std::uint32_t sourceRate, double hz);

} // namespace sonbit
