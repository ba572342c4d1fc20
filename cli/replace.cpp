#include "replace.h"

#include "output.h"
#include "platform.h"

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace sonbit {

namespace {

// The folder part of path, with its last separator; empty for a bare name.
std::string folderOf(const std::string& path)
{
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// A new file in folder with a short name of its own, so that a target of
// the longest name a folder takes can still be replaced; nullptr when none
// can be made. The process's number keeps the name from any other running
// process's: a file of that name is one a killed process left, and goes.
std::string nameBeside(const std::string& folder, const char* stem)
{
    static std::atomic<unsigned> made{0};
    return folder + stem + "-" + std::to_string(processNumber()) + "-" + std::to_string(made++) + ".tmp";
}

std::FILE* createBeside(const std::string& folder, const char* stem, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = nameBeside(folder, stem);
        errno = 0;
        if (std::FILE* file = createTemporaryFile(name.c_str()))
            return file;
        if (errno != EEXIST)
            return nullptr;
        removeFile(name.c_str()); // left by an earlier process of this number
    }
    return nullptr;
}

// Gives the written unnamed file a temporary name beside path and renames
// it over what is there: 0, or the error number.
int replaceWithUnnamed(const UnnamedFile& unnamed, const char* path, const char* stem)
{
    errno = EEXIST;
    for (int attempt = 0; attempt < 100 && errno == EEXIST; ++attempt) {
        const std::string name = nameBeside(folderOf(path), stem);
        errno = 0;
        if (nameUnnamedFile(unnamed, name.c_str())) {
            if (replaceFile(name.c_str(), path))
                return 0;
            const int error = errno != 0 ? errno : EIO;
            removeFile(name.c_str());
            return error;
        }
    }
    return errno != 0 ? errno : EIO;
}

} // namespace

int writeBytesTo(std::FILE* out, const void* bytes, std::size_t count)
{
    sonbit_report report{};
    const int written = count == 0 ? 0 : writeToFile(out, static_cast<const std::uint8_t*>(bytes), count);
    report.error_number = written;
    return closeWritten(out, written == 0 ? SONBIT_CONVERTED : SONBIT_WRITE_ERROR, report);
}

bool isWavFile(const char* path)
{
    std::uint8_t start[SONBIT_WAV_SIGNATURE_SIZE];
    const int got = readFileStart(path, start, SONBIT_WAV_SIGNATURE_SIZE);
    return got > 0 && sonbit_is_wav(start, static_cast<std::size_t>(got)) != 0;
}

bool isPreviewFile(const char* path)
{
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr)
        return false;
    const std::int64_t size = regularFileSize(file);
    std::vector<std::uint8_t> head(std::size_t{64} * 1024);
    const std::size_t got = size < 0 ? 0 : std::fread(head.data(), 1, head.size(), file);
    std::fclose(file);
    return size >= 0 && sonbit_preview_recognise(head.data(), got, static_cast<std::uint64_t>(size)) != 0;
}

std::vector<FileIdentity> guardInputs(const std::vector<std::string>& paths)
{
    std::vector<FileIdentity> identities;
    identities.reserve(paths.size());
    for (const std::string& path : paths) {
        FileIdentity identity;
        if (identityOf(path.c_str(), identity))
            identities.push_back(identity);
    }
    std::sort(identities.begin(), identities.end());
    return identities;
}

std::string guardProblem(const char* path, const WriteGuard& guard)
{
    FileIdentity identity;
    if (!identityOf(path, identity))
        return {}; // nothing there yet (or a dangling link): nothing to lose
    WriteGuard::Identities& inputs = *guard.identities;
    std::call_once(inputs.taken, [&] { inputs.sorted = guardInputs(guard.inputs); });
    if (std::binary_search(inputs.sorted.begin(), inputs.sorted.end(), identity))
        return "is an input of this run; not overwritten";
    if (guard.keepWavFiles && isWavFile(path) && !(guard.replacePreviews && isPreviewFile(path)))
        return "is a WAV file; not overwritten";
    return {};
}

std::string writeWhole(const char* path, const char* temporaryStem, const ContentsWriter& write,
                       const WriteGuard& guard, bool bigBuffer, bool* refused, const std::string_view* unchanged,
                       bool inNewFolder)
{
    if (refused != nullptr)
        *refused = false;
    OutputBuffer buffer; // outlives every stream below, which write closes
    if (*path == '\0') {
        errno = ENOENT;
        return systemMessage(ENOENT);
    }
    // A new output is written with no name and named once whole: one entry
    // added to the folder, where a temporary one made and renamed is most of
    // the cost of many small outputs. In a folder that this run made there
    // is nothing but what it writes, so the name is not even looked up: the
    // naming finds whatever else came there.
    UnnamedFile unnamed;
    std::FILE* out = inNewFolder ? createUnnamedFile(folderOf(path).c_str(), unnamed) : nullptr;
    // Nothing there yet, as for most new outputs: nothing to guard, compare,
    // follow or keep the permissions of, so one look instead of six.
    const bool fresh = out != nullptr || nothingAt(path);
    if (fresh && out == nullptr)
        out = createUnnamedFile(folderOf(path).c_str(), unnamed);
    if (out != nullptr) {
        if (bigBuffer)
            useOutputBuffer(out, buffer);
        int error = write(out);
        std::string problem;
        if (error == 0) {
            errno = 0;
            if (!nameUnnamedFile(unnamed, path)) {
                error = errno != 0 ? errno : EIO;
                // Something came there since: guarded, and replaced as a
                // rename replaces it.
                if (error == EEXIST && (problem = guardProblem(path, guard)).empty())
                    error = replaceWithUnnamed(unnamed, path, temporaryStem);
            }
        }
        closeUnnamedFile(unnamed);
        if (!problem.empty()) {
            if (refused != nullptr)
                *refused = true;
            error = EEXIST;
        }
        errno = error;
        return !problem.empty() ? problem : error == 0 ? std::string() : systemMessage(error);
    }
    if (std::string problem = fresh ? std::string() : guardProblem(path, guard); !problem.empty()) {
        errno = EEXIST;
        if (refused != nullptr)
            *refused = true;
        return problem;
    }
    if (!fresh && unchanged != nullptr &&
        touchIfSame(path, reinterpret_cast<const std::uint8_t*>(unchanged->data()), unchanged->size()))
        return {};
    if (!fresh && isSpecialPath(path)) {
        errno = 0;
        std::FILE* inPlace = openFile(path, "wb");
        if (inPlace != nullptr && bigBuffer)
            useOutputBuffer(inPlace, buffer);
        const int error = inPlace == nullptr ? errno : write(inPlace);
        errno = error;
        return error == 0 ? std::string() : systemMessage(error);
    }
    const std::string target = fresh ? std::string(path) : resolvedPath(path);
    int denied = 0;
    if (!fresh && !mayReplace(target.c_str(), denied)) {
        errno = denied;
        return std::string(systemMessage(denied)) + "; not replaced";
    }
    std::string temporary;
    out = createBeside(folderOf(target), temporaryStem, temporary);
    if (out == nullptr)
        return systemMessage(errno);
    if (!fresh)
        keepPermissions(out, target.c_str());
    if (bigBuffer)
        useOutputBuffer(out, buffer);
    int error = write(out);
    std::string problem;
    if (error == 0) {
        // The guard holds at the rename: where nothing was, the new file is
        // named only if nothing is there still, and what came there is
        // guarded as any existing file; where a file was, it is asked again
        // right before it is replaced.
        errno = 0;
        const bool named = fresh && renameNew(temporary.c_str(), target.c_str());
        const int renameError = errno;
        if (!named && fresh && renameError != EEXIST) {
            error = renameError != 0 ? renameError : EIO;
        } else if (!named) {
            problem = guardProblem(path, guard);
            errno = 0;
            if (problem.empty() && !replaceFile(temporary.c_str(), target.c_str()))
                error = errno != 0 ? errno : EIO;
        }
        if (!problem.empty()) {
            if (refused != nullptr)
                *refused = true;
            error = EEXIST;
        }
    }
    if (error != 0)
        removeFile(temporary.c_str());
    keepTemporaryFile();
    errno = error;
    return !problem.empty() ? problem : error == 0 ? std::string() : systemMessage(error);
}

} // namespace sonbit
