// How a run ends: one value for every way, and the fixed line each prints.
// The reason in words travels beside it (checkImage, the API's report).
#pragma once

#include "sonbit/sonbit.h"

namespace sonbit {

// The API's outcomes under their library names: the same values, so that
// one passes for the other without a table.
enum class Outcome {
    converted = SONBIT_CONVERTED,    // FINISH
    cannotOpen = SONBIT_CANNOT_OPEN, // the input cannot be opened (the tool prints "File Open error [PATH]" first)
    readError = SONBIT_READ_ERROR,   // too short, too large, not a regular file, changed during the run
    notWav = SONBIT_NOT_WAV,         // the header does not match
    formatError = SONBIT_FORMAT_ERROR,
    writeError = SONBIT_WRITE_ERROR,
    noMemory = SONBIT_NO_MEMORY,       // prints as a read error: the run could not have what it needs
    tooLarge = SONBIT_TOO_LARGE,       // a stream too long for a preview WAV file
    rateError = SONBIT_RATE_ERROR,     // a preview rate that is not 1 to 1000000
    badArgument = SONBIT_BAD_ARGUMENT, // a call's rules broken (the API's own case)
};

// The fixed line of an outcome, as the programs print it: "FINISH",
// "FILE READ ERROR!", ...
const char* outcomeLine(Outcome outcome);

// An outcome's name in words, for the bindings: "converted", "read error",
// ... (nullptr for a value that is none).
const char* outcomeName(Outcome outcome);

} // namespace sonbit
