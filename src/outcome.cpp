/*
 * Maps each outcome to its fixed line; several failures share the read error's text, so the line
 * alone cannot tell them apart.
 */
#include "outcome.h"

namespace sonbit {

const char* outcomeLine(Outcome outcome)
{
    switch (outcome) {
    case Outcome::converted:
        return "FINISH";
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
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "FILE READ ERROR!";
}

} // namespace sonbit
