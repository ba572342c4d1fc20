/*
 * Turns a rate written as text into Hz and, where one fits, a clock and period entry, then turns a
 * source rate and that Hz into a pitch. Both the named form and the nearest-entry search get their
 * rates from tableRate, so they agree on every entry's value.
 */
#include "hardware.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sonbit {

namespace {

constexpr double clocks[rateTables] = {1789773.0, 1662607.0};
constexpr std::uint16_t periods[rateTables][ratesPerTable] = {
    {428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54},
    {398, 354, 316, 298, 276, 236, 210, 198, 176, 148, 132, 118, 98, 78, 66, 50},
};
const char* const tableNames[rateTables] = {"ntsc", "pal"};

// How near a rate in Hz must lie to an entry to be reported as it.
constexpr double matchTolerance = 0.001;

} // namespace

double tableRate(int table, int index)
{
    if (table < 0 || table >= rateTables || index < 0 || index >= ratesPerTable)
        return 0;
    return clocks[table] / periods[table][index];
}

const char* rateTableName(int table)
{
    return table >= 0 && table < rateTables ? tableNames[table] : nullptr;
}

bool rateFromText(const std::string& text, double maxHz, RateChoice& rate, std::string& why)
{
    // Cleared first, so a refused text leaves no table or index from an earlier call.
    rate = RateChoice{};
    for (int table = 0; table < rateTables; ++table) {
        const std::string prefix = std::string(tableNames[table]) + ":";
        if (text.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = text.substr(prefix.size());
        // Two digits at most keep atoi within range; "07" passes as 7, while "16" passes here and
        // fails the range test below.
        const bool whole =
            !digits.empty() && digits.size() <= 2 && digits.find_first_not_of("0123456789") == std::string::npos;
        const int index = whole ? std::atoi(digits.c_str()) : -1;
        if (index < 0 || index >= ratesPerTable) {
            why = "ntsc:N or pal:N with N from 0 to 15, not '" + text + "'";
            return false;
        }
        rate = RateChoice{tableRate(table, index), table, index, true};
        return true;
    }
    // Hz: decimal digits with at most one point, nothing else (no sign,
    // exponent, hexadecimal, inf or nan, which strtod would take).
    const bool decimal = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                         text.find('.') == text.rfind('.') && text != ".";
    const double hz = decimal ? std::strtod(text.c_str(), nullptr) : 0;
    if (!decimal || !(hz > 0) || hz > maxHz) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.0f", maxHz);
        why = std::string("Hz above 0 and at most ") + limit + " (such as 33143.9), or ntsc:N or pal:N, not '" + text +
              "'";
        return false;
    }
    rate.hz = hz;
    // Starting at the tolerance lets one comparison both reject distant entries and keep the
    // closest. For 33143.9, ntsc 15 gives 1789773 / 54 = 33143.94 and matches; pal 15, at
    // 33252.14, is 0.3% away and does not.
    double nearest = matchTolerance;
    for (int table = 0; table < rateTables; ++table) {
        for (int index = 0; index < ratesPerTable; ++index) {
            const double off = std::fabs(hz / tableRate(table, index) - 1.0);
            if (off <= nearest) {
                nearest = off;
                rate.table = table;
                rate.index = index;
            }
        }
    }
    return true;
}

std::int32_t pitchForRate(std::uint32_t sourceRate, double hz)
{
    // Written as !(hz > 0) so that NaN is refused along with zero and negatives.
    if (sourceRate == 0 || !(hz > 0))
        return 0;
    // 44100 at 33143.94 Hz gives 133.06, so 133.
    const double pitch = std::round(static_cast<double>(sourceRate) * 100.0 / hz);
    // The upper limit is tested before the cast, since converting a double beyond the int32 range
    // is undefined.
    return pitch >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(std::max(1.0, pitch));
}

} // namespace sonbit
