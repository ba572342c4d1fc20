// Runs a fuzz target over files and folders of inputs, for builds without
// libFuzzer: the seed corpus and every saved finding become plain tests.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target this program is linked with; C linkage makes the names match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Failed checks in a target abort, so the return value is not needed and a run stops at the first
// failing input.
void replay(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path root = argv[i];
        // A mistyped path ends the run with an error instead of being skipped.
        if (!std::filesystem::exists(root)) {
            std::printf("replay: no such input %s\n", argv[i]);
            return 1;
        }
        if (!std::filesystem::is_directory(root)) {
            replay(root);
            ++count;
            continue;
        }
        // Looks at the folder's own files only, not at subfolders, and passes over names that
        // start with a dot.
        for (const auto& entry : std::filesystem::directory_iterator(root)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                replay(entry.path());
                ++count;
            }
        }
    }
    std::printf("replayed %zu inputs\n", count);
    // Replaying nothing is a failure, so an empty corpus cannot look like a passed test.
    return count == 0 ? 1 : 0;
}
