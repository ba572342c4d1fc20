/*
 * Maps an Outcome to fixed text through two independent switches, one for the line printed and one
 * for a short name; both return string literals, which callers must not free.
 */
#include "outcome.h"

namespace sonbit {

const char* outcomeLine(Outcome outcome)
{
    switch (outcome) {
    case Outcome::converted:
        return "FINISH";
    // These four print alike, so only outcomeName tells them apart.
    case Outcome::cannotOpen:
    case Outcome::readError:
    case Outcome::noMemory:
    case Outcome::badArgument:
        return "FILE READ ERROR!";
    case Outcome::notWav:
        return "THIS IS NOT A .WAV FILE!";
    case Outcome::formatError:
        return "FILE FORMAT ERROR!";
    case Outcome::writeError:
        return "FILE WRITE ERROR!";
    case Outcome::tooLarge:
        return "FILE TOO LARGE!";
    case Outcome::rateError:
        return "RATE ERROR!";
    }
    // Reached only by a value outside the enumerators, such as a cast integer, which still gets a
    // printable line.
    return "FILE READ ERROR!";
}

const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::converted:
        return "converted";
    case Outcome::cannotOpen:
        return "cannot open";
    case Outcome::readError:
        return "read error";
    case Outcome::notWav:
        return "not a WAV file";
    case Outcome::formatError:
        return "format error";
    case Outcome::writeError:
        return "write error";
    case Outcome::noMemory:
        return "no memory";
    case Outcome::tooLarge:
        return "too large";
    case Outcome::rateError:
        return "rate error";
    case Outcome::badArgument:
        return "bad argument";
    }
    // The same stray value gives null here, so test before using it as a string.
    return nullptr;
}

} // namespace sonbit
