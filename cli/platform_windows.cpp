// The platform seam on Windows: names travel as UTF-8 inside the tool and
// as UTF-16 to the system; the input is read into a heap buffer.
#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace sonbit {

namespace {

std::wstring wide(const char* utf8)
{
    const int count = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (count <= 0)
        return {};
    std::wstring text(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, text.data(), count);
    text.resize(static_cast<std::size_t>(count - 1)); // the terminator
    return text;
}

std::string narrow(const wchar_t* utf16)
{
    const int count = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return {};
    std::string text(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16, -1, text.data(), count, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(count - 1));
    return text;
}

// Names in the device namespace (\\.\pipe\..., \\.\COM1) are no files,
// and opening a pipe's name to ask about it would take the one connection
// it offers.
bool inDeviceNamespace(const char* path)
{
    return (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
           (path[3] == '\\' || path[3] == '/');
}

// path opened for no access at all, only to ask about it (backup semantics
// let a folder be opened too); INVALID_HANDLE_VALUE for a device name or
// what cannot be opened.
HANDLE openToAsk(const char* path, DWORD flags)
{
    if (*path == '\0' || inDeviceNamespace(path))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Volume serial number and file index, which name a file whatever path
// reaches it. False when the file cannot be opened.
bool fileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION& info)
{
    const HANDLE file = openToAsk(path, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    return ok;
}

// A file time (100 ns since 1601) in nanoseconds.
std::int64_t nanosecondsOf(const FILETIME& t)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 100;
}

bool isRegularFile(std::FILE* stream)
{
    struct _stat64 info {};
    return _fstat64(_fileno(stream), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFREG;
}

} // namespace

std::FILE* openFile(const char* path, const char* mode)
{
    // An empty name must fail as it does elsewhere, not name the folder.
    if (*path == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

std::FILE* openForLoading(const char* path)
{
    return openFile(path, "rb"); // opening a pipe here never waits for its writer
}

int readFileStart(const char* path, std::uint8_t* bytes, int count)
{
    const HANDLE file = openToAsk(path, 0);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) != 0 &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(file);
    if (!plain)
        return -1;
    std::FILE* stream = openFile(path, "rb");
    if (stream == nullptr)
        return -1;
    const std::size_t got = std::fread(bytes, 1, static_cast<std::size_t>(count), stream);
    std::fclose(stream);
    return static_cast<int>(got);
}

bool makeFolders(const char* path, bool* made)
{
    const std::string folder = path;
    bool madeLast = false;
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/' && folder[at] != '\\')
            continue;
        if (at == folder.size() && at > 1 && (folder[at - 1] == '/' || folder[at - 1] == '\\'))
            break; // the last folder, made already with its separator left off
        const std::string part = folder.substr(0, at);
        if (part.size() == 2 && part[1] == ':')
            continue; // a drive
        madeLast = _wmkdir(wide(part.c_str()).c_str()) == 0;
        if (!madeLast && errno != EEXIST)
            return false;
    }
    if (made != nullptr)
        *made = madeLast;
    return true;
}

bool errorIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

bool removeFile(const char* path)
{
    return _wremove(wide(path).c_str()) == 0;
}

bool touchIfSame(const char* path, const std::uint8_t* bytes, std::size_t size)
{
    const HANDLE file =
        CreateFileW(wide(path).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER length{};
    bool same = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &length) != 0 &&
                static_cast<std::uint64_t>(length.QuadPart) == size;
    std::vector<std::uint8_t> block(same ? std::min(size, compareBlock) : 0);
    for (std::size_t at = 0; same && at < size;) {
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min(block.size(), size - at));
        same = ReadFile(file, block.data(), want, &got, nullptr) != 0 && got > 0 &&
               std::memcmp(block.data(), bytes + at, got) == 0;
        at += got;
    }
    if (same) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        same = SetFileTime(file, nullptr, nullptr, &now) != 0;
    }
    CloseHandle(file);
    return same;
}

bool nothingAt(const char* path)
{
    if (*path == '\0' || inDeviceNamespace(path))
        return false;
    // Opened as isSpecialPath opens it, so that NUL, CON and their kind are
    // something.
    const HANDLE file = openToAsk(path, 0);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool isSpecialPath(const char* path)
{
    if (*path == '\0')
        return false;
    if (inDeviceNamespace(path))
        return true; // a pipe, a port
    // This also reaches NUL, CON and folders; a link is followed.
    const HANDLE file = openToAsk(path, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    const bool plain =
        disk && GetFileInformationByHandle(file, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(file);
    return !plain;
}

std::string resolvedPath(const char* path)
{
    const DWORD attributes = *path == '\0' ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return path;
    const HANDLE file = openToAsk(path, 0);
    if (file == INVALID_HANDLE_VALUE)
        return path;
    std::vector<wchar_t> name(32768);
    const DWORD count =
        GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (count == 0 || count >= name.size())
        return path;
    return narrow(name.data());
}

bool mayReplace(const char* path, int& errorNumber)
{
    const DWORD attributes = *path == '\0' ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return true;
    errorNumber = EACCES;
    return false;
}

// A new file takes the folder's permissions, as the replaced one had.
void keepPermissions(std::FILE*, const char*) {}

// An interrupt ends a console program here without a handler that could
// remove a file the run still holds open.
std::FILE* createTemporaryFile(const char* path)
{
    return createNewFile(path);
}

void keepTemporaryFile() {}

std::FILE* createNewFile(const char* path)
{
    if (*path == '\0')
        return nullptr;
    const int fd = _wopen(wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

// Windows has no file without a name: new outputs are written under a
// temporary name, as replacements are.
std::FILE* createUnnamedFile(const char* /*folder*/, UnnamedFile& /*unnamed*/)
{
    return nullptr;
}

bool nameUnnamedFile(const UnnamedFile& /*unnamed*/, const char* /*path*/)
{
    errno = ENOSYS;
    return false;
}

void closeUnnamedFile(UnnamedFile& unnamed)
{
    unnamed.handle = -1;
}

bool replaceFile(const char* from, const char* to)
{
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool backslashSeparates()
{
    return true;
}

bool renameNew(const char* from, const char* to)
{
    // Without MOVEFILE_REPLACE_EXISTING a file there fails the move.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0)
        return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return false;
}

std::int64_t regularFileSize(std::FILE* stream)
{
    if (!isRegularFile(stream))
        return -1;
    const std::int64_t here = _ftelli64(stream);
    if (here < 0 || _fseeki64(stream, 0, SEEK_END) != 0)
        return -1;
    const std::int64_t length = _ftelli64(stream);
    _fseeki64(stream, here, SEEK_SET);
    return length < 0 ? -1 : length;
}

bool sameFile(const char* a, const char* b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return fileIdentity(a, first) && fileIdentity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

bool identityOf(const char* path, FileIdentity& identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!fileIdentity(path, info))
        return false;
    identity = FileIdentity{info.dwVolumeSerialNumber,
                            static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return true;
}

bool stampOf(std::FILE* stream, FileStamp& stamp)
{
    BY_HANDLE_FILE_INFORMATION info{};
    // The C runtime hands a stream's system handle out as an intptr_t.
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); // NOLINT(performance-no-int-to-ptr)
    if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == 0)
        return false;
    const auto ticks = [](const FILETIME& t) { return nanosecondsOf(t); };
    stamp =
        FileStamp{static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow),
                  ticks(info.ftLastWriteTime), ticks(info.ftCreationTime)};
    return true;
}

std::int64_t stampClockNow()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return nanosecondsOf(now);
}

std::uint64_t physicalMemory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) != 0 ? status.ullTotalPhys : 0;
}

std::uint64_t processNumber()
{
    return GetCurrentProcessId();
}

std::uint8_t* allocateImageBuffer(std::size_t bytes)
{
    return static_cast<std::uint8_t*>(std::malloc(bytes));
}

void freeImageBuffer(std::uint8_t* buffer)
{
    std::free(buffer);
}

// Nothing is mapped here, so no page can be lost.
void setLostPageExit(const char*, int) {}

// A read into a buffer: a mapped file cannot be truncated or written over
// while the view lives, which would stop the output from replacing the input.
std::uint8_t* mapImage(std::FILE*, std::size_t, std::size_t& mappedBytes, const char*)
{
    mappedBytes = 0;
    return nullptr;
}

void unmapImage(std::uint8_t*, std::size_t) {}

bool mappedFileUnchanged(const std::uint8_t*)
{
    return true; // nothing is mapped: the image is a copy
}

int enter(const char* program, ProgramBody body, int argc, wchar_t** argv)
{
    try {
        std::vector<std::string> text;
        text.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i)
            text.push_back(narrow(argv[i]));
        std::vector<const char*> pointers;
        pointers.reserve(text.size() + 1);
        for (const std::string& argument : text)
            pointers.push_back(argument.c_str());
        pointers.push_back(nullptr);
        // A console shows the UTF-8 bytes of a name as the characters they
        // are; a pipe or file receives those bytes unchanged either way.
        SetConsoleOutputCP(CP_UTF8);
        const int status = body(argc, pointers.data());
        const bool delivered = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
        return delivered ? status : -1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: no memory for the run\n", program);
        return -1;
    } catch (const std::exception&) {
        return -1; // nothing in a run throws by design
    }
}

} // namespace sonbit
