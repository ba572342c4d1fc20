// Runs a built program as a user would: arguments, standard input through
// a pipe, and everything it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonbit::test {

struct RunResult {
    int status = -1; // exit status, 0 to 255; -1 when the process did not exit normally
    std::string out; // everything on standard output
    std::string err; // everything on standard error
};

struct RunOptions {
    std::string input;               // standard input
    bool closedInput = false;        // standard input at end at once (from /dev/null)
    std::uint64_t addressLimit = 0;  // RLIMIT_AS for the child, 0 for none
    std::uint64_t fileSizeLimit = 0; // RLIMIT_FSIZE for the child (writes beyond it fail), 0 for none
};

// Runs exe in directory cwd with the given arguments.
RunResult runTool(const char* exe, const std::string& cwd, const std::vector<std::string>& args,
                  const RunOptions& options = {});

} // namespace sonbit::test
