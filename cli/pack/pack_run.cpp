// sonbit-pack's run: the options, the conversion of every input, the
// outputs; the parts are in cli/pack/.
#include "pack_run.h"

#include "output.h"
#include "pack.h"
#include "platform.h"

#include <sonbit/sonbit.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sonbit {

std::uint64_t paddedLength(std::uint64_t size, const PackLayout& layout)
{
    if (layout.lengthUnit == 0)
        return size;
    if (size <= layout.lengthExtra)
        return layout.lengthExtra;
    const std::uint64_t k = (size - layout.lengthExtra + layout.lengthUnit - 1) / layout.lengthUnit;
    return k * layout.lengthUnit + layout.lengthExtra;
}

std::string labelOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    for (char& c : name) {
        if (c == '-' || c == ' ' || c == '.')
            c = '_';
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!fits)
            return {};
    }
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return {};
    return name;
}

long listSamples(const std::string& path, const std::string& text, std::string& problem)
{
    pack::Options options;
    try {
        pack::readListText(options, path, text);
    } catch (const pack::UsageError& error) {
        problem = error.message;
        return -1;
    }
    return static_cast<long>(options.inputs.size());
}

int runPack(int argc, const char* const* argv)
{
    using namespace pack;
    noteForcedKernels(program);
    Options options;
    try {
        if (!parseArguments(argc, argv, options))
            return 0;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry 'sonbit-pack --help'.\n", program, error.message.c_str());
        return 2;
    }
    // A large input may be mapped: one cut short under the run ends it as
    // sonbit-pack's failure, naming the file.
    setLostPageExit(program, 1);
    // The guard knows every input (it asks their identities when a write
    // is first guarded).
    Writing writing;
    std::vector<std::string> inputPaths = options.listFiles;
    for (const Input& input : options.inputs)
        inputPaths.push_back(input.path);
    writing.guard.inputs = std::move(inputPaths);
    std::vector<Converted> results = convertAll(options, writing);
    // A setting of the command line that a file cannot take (an end index
    // its stream cannot reach) is a usage error, before anything is written;
    // one of a list file's line is that file's failure.
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].outcome == SONBIT_BAD_ARGUMENT && !options.inputs[i].listed) {
            std::fprintf(stderr, "%s: %s: %s\nTry 'sonbit-pack --help'.\n", program, options.inputs[i].path.c_str(),
                         results[i].reason.c_str());
            return 2;
        }
    }
    return writeOutputs(options, results, writing);
}

} // namespace sonbit
