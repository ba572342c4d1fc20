// How a run ends: one value for every way, the fixed line each prints, and
// beside it the reason in words for a person (what was read where, the
// system's own message for a failed call).
#pragma once

#include <string>

namespace sonbit {

enum class Outcome {
    converted,  // FINISH
    cannotOpen, // the input cannot be opened (the tool prints "File Open error [PATH]" first)
    readError,  // too short, too large, not a regular file, changed during the run
    notWav,     // the header does not match
    formatError,
    writeError,
    noMemory,  // prints as a read error: the run could not have what it needs
    tooLarge,  // a stream too long for a preview WAV file
    rateError, // a preview rate that is not 1 to 1000000
};

// The fixed line of an outcome, as the programs print it: "FINISH",
// "FILE READ ERROR!", ...
const char* outcomeLine(Outcome outcome);

// An outcome with its reason; the reason is empty where there is nothing
// more to say than the line.
struct Report {
    Outcome outcome = Outcome::converted;
    std::string reason;
    int errorNumber = 0; // errno of the failed call, 0 for none
};

} // namespace sonbit
