// Which names a sample may have: each becomes a ca65 label and a C
// identifier, and the symbols made from it must meet nothing else the
// include or the header defines.
#include "pack.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace sonbit::pack {

namespace {

// What ca65 refuses as a label, in any case, with the chip's CPU set as
// 6502 or 6502X: the instructions (the documented ones and the stable
// undocumented ones) and the register names.
constexpr const char* asmWords[] = {
    "adc", "and", "asl", "bcc", "bcs", "beq", "bit", "bmi", "bne", "bpl", "brk", "bvc", "bvs", "clc", "cld", "cli",
    "clv", "cmp", "cpx", "cpy", "dec", "dex", "dey", "eor", "inc", "inx", "iny", "jmp", "jsr", "lda", "ldx", "ldy",
    "lsr", "nop", "ora", "pha", "php", "pla", "plp", "rol", "ror", "rti", "rts", "sbc", "sec", "sed", "sei", "sta",
    "stx", "sty", "tax", "tay", "tsx", "txa", "txs", "tya", "alr", "anc", "ane", "arr", "axs", "dcp", "isc", "jam",
    "las", "lax", "rla", "rra", "sax", "sha", "shx", "shy", "slo", "sre", "tas", "a",   "x",   "y",   "z",
};

// C's keywords (C89 to C23), cc65's own, and C++'s: the header is read by
// all three.
constexpr const char* cWords[] = {
    "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else", "enum", "extern", "float",
    "for", "goto", "if", "inline", "int", "long", "register", "restrict", "return", "short", "signed", "sizeof",
    "static", "struct", "switch", "typedef", "union", "unsigned", "void", "volatile", "while", "alignas", "alignof",
    "bool", "constexpr", "false", "nullptr", "static_assert", "thread_local", "true", "typeof", "typeof_unqual",
    // cc65
    "asm", "fastcall", "cdecl", "near", "far",
    // C++
    "and", "and_eq", "bitand", "bitor", "catch", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "consteval", "constinit", "const_cast", "co_await", "co_return", "co_yield", "decltype", "delete", "dynamic_cast",
    "explicit", "export", "friend", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "operator", "or",
    "or_eq", "private", "protected", "public", "reinterpret_cast", "requires", "static_cast", "template", "this",
    "throw", "try", "typeid", "typename", "using", "virtual", "wchar_t", "xor", "xor_eq"};

// The symbols the include and the header define once a run.
constexpr const char* runSymbols[] = {"sonbit_samples", "sonbit_samples_COUNT", "sonbit_pack_sample"};

bool listed(const std::string& word, const char* const* begin, const char* const* end)
{
    return std::any_of(begin, end, [&](const char* listedWord) { return word == listedWord; });
}

} // namespace

std::string labelProblem(const std::string& name)
{
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (listed(lower, std::begin(asmWords), std::end(asmWords)))
        return "is a word ca65 keeps (an instruction or a register)";
    if (listed(name, std::begin(cWords), std::end(cWords)))
        return "is a keyword of C or C++";
    // Names with two underscores first belong to the C compiler (cc65 names
    // its own __AX__ and __fastcall__ so).
    if (name.rfind("__", 0) == 0)
        return "is a name C keeps for its compiler (__ first)";
    if (listed(name, std::begin(runSymbols), std::end(runSymbols)) || name.rfind("sonbit_pack_", 0) == 0 ||
        name.rfind("SONBIT_PACK_", 0) == 0)
        return "is a symbol the include or the header defines";
    return {};
}

std::string symbolOwner(const std::string& name, const std::set<std::string>& names)
{
    for (std::size_t cut = name.find('_', 1); cut != std::string::npos; cut = name.find('_', cut + 1)) {
        const std::string key = name.substr(cut + 1);
        if (names.count(name.substr(0, cut)) != 0 &&
            std::find(std::begin(symbolKeys), std::end(symbolKeys), key) != std::end(symbolKeys))
            return name.substr(0, cut);
    }
    return {};
}

} // namespace sonbit::pack
