#include "replace.h"

#include "output.h"
#include "platform.h"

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
// can be made.
std::FILE* createBeside(const std::string& folder, const char* stem, std::string& name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + stem + (attempt == 0 ? std::string() : "-" + std::to_string(attempt)) + ".tmp";
        errno = 0;
        if (std::FILE* file = createTemporaryFile(name.c_str()))
            return file;
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

} // namespace

int writeBytesTo(std::FILE* out, const void* bytes, std::size_t count)
{
    sonbit_report report{};
    const int written = count == 0 ? 0 : writeToFile(out, static_cast<const std::uint8_t*>(bytes), count);
    report.error_number = written;
    return closeWritten(out, written == 0 ? SONBIT_CONVERTED : SONBIT_WRITE_ERROR, report);
}

std::string writeWhole(const char* path, const char* temporaryStem, const ContentsWriter& write)
{
    if (*path == '\0') {
        errno = ENOENT;
        return systemMessage(ENOENT);
    }
    if (isSpecialPath(path)) {
        errno = 0;
        std::FILE* out = openFile(path, "wb");
        const int error = out == nullptr ? errno : write(out);
        errno = error;
        return error == 0 ? std::string() : systemMessage(error);
    }
    const std::string target = resolvedPath(path);
    int denied = 0;
    if (!mayReplace(target.c_str(), denied)) {
        errno = denied;
        return std::string(systemMessage(denied)) + "; not replaced";
    }
    std::string temporary;
    std::FILE* out = createBeside(folderOf(target), temporaryStem, temporary);
    if (out == nullptr)
        return systemMessage(errno);
    keepPermissions(out, target.c_str());
    int error = write(out);
    if (error == 0) {
        errno = 0;
        if (!replaceFile(temporary.c_str(), target.c_str()))
            error = errno != 0 ? errno : EIO;
    }
    if (error != 0)
        removeFile(temporary.c_str());
    keepTemporaryFile();
    errno = error;
    return error == 0 ? std::string() : systemMessage(error);
}

} // namespace sonbit
