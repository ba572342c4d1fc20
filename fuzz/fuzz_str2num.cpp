// Number parsing in every mode over arbitrary text, checked against the
// relations between the modes.
#include "check.h"
#include "numbers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::int32_t parse(const std::string& text, int mode)
{
    // An exact-size copy lets the sanitizer catch any read past the NUL.
    auto* copy = new char[text.size() + 1];
    // std::string::copy adds no terminator, so the next line must.
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    const std::int32_t value = sonbit::str2num(copy, static_cast<std::int8_t>(mode));
    delete[] copy;
    return value;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    // The parser stops at a NUL, so the text is cut there; otherwise the expected values would
    // rest on characters it cannot see.
    text = text.substr(0, text.find('\0'));

    // Walks every value an int8_t holds, so the cast in parse changes none.
    for (int mode = -128; mode < 128; ++mode) {
        if (mode < 0 || mode > 3)
            check(parse(text, mode) == 0, "modes outside 0..3 read nothing");
    }
    const std::int32_t decimal = parse(text, 0);
    const std::int32_t signedValue = parse(text, 2);
    const std::int32_t hex = parse(text, 3);
    const std::int32_t pair = parse(text, 1);

    check(pair >= 0 && pair <= 255, "mode 1 gives one byte");
    // Without a leading hex digit the reference parses empty text. "1fz" takes "1f", 31. On empty
    // text, text[0] is the NUL, which is no digit.
    check(pair == parse(text.substr(0, isHex(text[0]) ? 2 : 0), 3), "mode 1 is the first two hex digits");
    check(hex == parse("x" + text, 0), "mode 3 is mode 0 after an x");
    check(parse("-+" + text, 2) == decimal, "-+ reads as plus");
    // Text with its own sign is left out, since only mode 2 reads signs.
    if (text.empty() || (text[0] != '-' && text[0] != '+')) {
        check(signedValue == decimal, "unsigned text reads alike in modes 0 and 2");
        // Negated as unsigned because negating -2147483648 as signed would overflow; here it stays
        // itself.
        const auto negated = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(decimal));
        check(parse("-" + text, 2) == negated, "a minus negates modulo 2^32");
    }
    return 0;
}
