/*
 * Parses the command line's integers without ever reporting an error. Each mode of str2num builds
 * an unsigned value digit by digit and converts it to signed only at the end, so overflow wraps;
 * the pitch path then replaces 0 with the default.
 */
#include "numbers.h"

namespace sonbit {

namespace {

int digitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Unsigned accumulation that wraps modulo 2^32 on purpose.
std::uint32_t readDigits(const char* text, bool hex)
{
    const std::uint32_t base = hex ? 16u : 10u;
    std::uint32_t value = 0;
    // The terminating NUL is no digit either, so it ends the loop.
    for (int digit; (digit = digitValue(*text, hex)) >= 0; ++text)
        value = value * base + static_cast<std::uint32_t>(digit);
    return value;
}

std::uint32_t readPrefixed(const char* text)
{
    return *text == 'x' ? readDigits(text + 1, true) : readDigits(text, false);
}

} // namespace

std::int32_t str2num(const char* text, std::int8_t mode)
{
    std::uint32_t value = 0;
    switch (mode) {
    case 0:
        value = readPrefixed(text);
        break;
    case 1: {
        const int first = digitValue(text[0], true);
        if (first < 0)
            return 0;
        // Read only once text[0] is a digit, so an empty text is not read past its end. "7F" gives
        // 7 * 16 + 15 = 127, "7G" gives 7.
        const int second = digitValue(text[1], true);
        value = static_cast<std::uint32_t>(second < 0 ? first : first * 16 + second);
        break;
    }
    case 2: {
        const bool minus = *text == '-';
        if (minus)
            ++text;
        bool negate = minus;
        if (*text == '+') {
            ++text;
            negate = false; // "-+" reads as plus
        }
        value = readPrefixed(text);
        if (negate)
            value = 0u - value; // wraps on purpose
        break;
    }
    case 3:
        value = readDigits(text, true);
        break;
    default:
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t pitchOrDefault(std::int32_t pitch)
{
    return pitch == 0 ? defaultPitch : pitch;
}

std::int32_t pitchFromText(const char* text)
{
    // Mode 0 takes no sign, so "-5" reads as 0 and becomes 100, as does text without digits.
    return pitchOrDefault(str2num(text, 0));
}

std::int32_t offsetFromText(const char* text)
{
    return str2num(text, 2);
}

} // namespace sonbit
