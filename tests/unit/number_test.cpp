/*
 * Pins how text becomes a 32-bit integer, from a string in one of several modes and from a stream.
 * Each test walks a table of inputs and names the failing one in its message. In both readers a
 * number ends at the first character that doesn't belong to it, and one too large wraps modulo
 * 2^32. For the stream, what is left unread is checked too, so the cases run on a real temporary
 * file.
 */
#include "numbers.h"
#include "sonbit_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace sonbit {
namespace {

struct NumberCase {
    // An int, because a std::int8_t would be printed as a character in the failure message.
    int mode;
    const char* text;
    std::int32_t expected;
};

TEST(Str2num, EveryModeReadsItsSyntaxAndWraps)
{
    // Digits wrap first and the sign comes after: 2147483649 wraps to -2147483647, which negated
    // is INT32_MAX. In hexadecimal the wrap drops the leading digits, so x123456789 leaves
    // 0x23456789. An octal escape ends after three digits, so the text "1\2002" is a 1, the byte
    // 0x80 and a 2.
    const NumberCase cases[] = {
        // mode 0: decimal, or hexadecimal after a lowercase x; no sign
        {0, "", 0},
        {0, "123", 123},
        {0, "0100", 100},
        {0, "99abc", 99},
        {0, " 12", 0},
        {0, "+12", 0},
        {0, "-100", 0},
        {0, "x1F", 31},
        {0, "xAbC", 2748},
        {0, "x", 0},
        {0, "X1F", 0},
        {0, "0x1F", 0},
        {0, "2147483648", INT32_MIN},
        {0, "4294967296", 0},
        {0, "xffffffff", -1},
        {0, "x123456789", 0x23456789},
        {0, "12.5", 12},
        {0, "1\2002", 1}, // a byte from 0x80 up ends the number
        // mode 1: one or two hexadecimal digits
        {1, "", 0},
        {1, "7", 7},
        {1, "F0", 240},
        {1, "fF", 255},
        {1, "123", 18},
        {1, "1g", 1},
        {1, "g1", 0},
        {1, "x1", 0},
        // mode 2: "-", then "+", then decimal or x hexadecimal
        {2, "", 0},
        {2, "-", 0},
        {2, "-5", -5},
        {2, "+5", 5},
        {2, "-+5", 5},
        {2, "+-5", 0},
        {2, "--5", 0},
        {2, "-00012", -12},
        {2, "5 6", 5},
        {2, "x10", 16},
        {2, "-x10", -16},
        {2, "-+x10", 16},
        {2, "X10", 0},
        {2, "0x10", 0},
        {2, "-2147483648", INT32_MIN},
        {2, "-2147483649", INT32_MAX},
        {2, "-xffffffff", 1},
        {2, " -5", 0},
        // mode 3: hexadecimal without prefix
        {3, "", 0},
        {3, "ff", 255},
        {3, "Ab", 171},
        {3, "x1F", 0},
        {3, "-1", 0},
        {3, "80000000", INT32_MIN},
        {3, "123456789a", 0x3456789A},
        // other modes read nothing
        {4, "x1F", 0},
        {127, "-12", 0},
        {-1, "123", 0},
        {-128, "x1F", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str2num(c.text, static_cast<std::int8_t>(c.mode)), c.expected)
            << "mode " << c.mode << ", text \"" << c.text << "\"";
    }
}

// The rewind is needed for more than the position: C allows a read after a write on the same
// stream only with a flush or a reposition between them. The caller closes the stream, which also
// deletes the file.
std::FILE* streamOf(const std::string& text)
{
    std::FILE* stream = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    return stream;
}

struct PromptCase {
    const char* input;
    bool stored;
    std::int32_t value;
    // An int, as fgetc returns, so that EOF differs from every character.
    int nextChar; // what is left for a later read, EOF for nothing
};

TEST(ReadDecimal, ReadsLikeAFormattedIntegerRead)
{
    // A sign with no digit after it is consumed though nothing is stored: "- 5" leaves the space
    // next.
    const PromptCase cases[] = {
        {"150\n", true, 150, '\n'},
        {"\n\n70\n", true, 70, '\n'},
        {" \t\r\v\f 9", true, 9, EOF},
        {"50x", true, 50, 'x'},
        {"+7", true, 7, EOF},
        {"-5\n", true, -5, '\n'},
        {"0", true, 0, EOF},
        {"abc", false, 0, 'a'},
        {"", false, 0, EOF},
        {"\n\n", false, 0, EOF},
        {"-", false, 0, EOF},
        {"+x", false, 0, 'x'},
        {"- 5", false, 0, ' '},
        // beyond 32 bits the typed decimal wraps modulo 2^32
        {"4294967396", true, 100, EOF},
        {"2147483648", true, INT32_MIN, EOF},
        {"-4294967295", true, 1, EOF},
    };
    for (const auto& c : cases) {
        std::FILE* input = streamOf(c.input);
        ASSERT_NE(input, nullptr);
        // Set to 0 for each case, so that a read that stores nothing is seen to leave it alone.
        std::int32_t value = 0;
        EXPECT_EQ(readDecimal(input, value), c.stored) << "input \"" << c.input << "\"";
        EXPECT_EQ(value, c.value) << "input \"" << c.input << "\"";
        // Has to come after readDecimal, and shows that the character that ended the number was
        // put back.
        EXPECT_EQ(std::fgetc(input), c.nextChar) << "input \"" << c.input << "\"";
        std::fclose(input);
    }
}

} // namespace
} // namespace sonbit
