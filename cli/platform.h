// The one seam between the tool and its operating system: opening files by
// UTF-8 name, what kind of file a stream is, whether two names are one file,
// the image buffer, and a private mapping of the input where there is one.
// platform_posix.cpp and platform_windows.cpp each define all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sonbit {

// fopen with path in UTF-8, whatever the system's own encoding of names.
std::FILE* openFile(const char* path, const char* mode);

// openFile(path, "rb"), except that it never waits: a FIFO that has no
// writer yet opens at once (and then, being no regular file, is refused).
std::FILE* openForLoading(const char* path);

// The first bytes of an existing regular file (a link followed), up to
// count of them: how many were read, or -1 when path names no regular file
// or it cannot be read. Devices and pipes are not opened.
int readFileStart(const char* path, std::uint8_t* bytes, int count);

// Whether standard error is a terminal, where a progress bar may be drawn.
bool errorIsTerminal();

// Makes the folder path and every folder above it that is missing; false
// when one cannot be made (errno says why). made, where given, says whether
// this call made the folder path itself (it was not there).
bool makeFolders(const char* path, bool* made = nullptr);

// Removes a file by UTF-8 name; false when it could not be removed.
bool removeFile(const char* path);

// Whether path names a regular file (a link followed) that holds exactly
// these bytes; then its change time is made now, as a rewrite would make it
// (false when it could not be). For a build that runs again over outputs
// that did not change: no file is made, renamed or written.
bool touchIfSame(const char* path, const std::uint8_t* bytes, std::size_t size);
// The file is read and compared this much at a time, on the heap (the
// programs run on a small stack): small enough to stay in the cache it is
// compared from (a block of a mebibyte was fresh pages to fault in, and
// copies that left the cache: a ten-minute stream took 1.3 times as long).
constexpr std::size_t compareBlock = std::size_t{1} << 16;

// Whether there is nothing at all at path: no file, folder, device or link
// (not even one that leads nowhere). A new output then needs no other look.
bool nothingAt(const char* path);

// Whether path names something that exists and is not a regular file, its
// links followed (a device, a pipe, a folder): such a target is written in
// place, not replaced.
bool isSpecialPath(const char* path);

// The file that path names once its symbolic links are followed, which a
// replacement must take the place of; path itself when it is no link. A
// link that leads nowhere gives the name it leads to, so that the file is
// made there and the link stays (on Windows such a link is replaced).
std::string resolvedPath(const char* path);

// Whether the user may write the existing file path (true when there is
// none); errorNumber says why not.
bool mayReplace(const char* path, int& errorNumber);

// Gives the file open as stream the permission bits (and, where the process
// may set it, the owner) of the file target, which it is to replace.
void keepPermissions(std::FILE* stream, const char* target);

// createNewFile for a temporary file that an interrupt (SIGINT, SIGTERM,
// SIGHUP) removes before the process ends, until keepTemporaryFile. The
// signals wait while the file is made, so that none comes between.
std::FILE* createTemporaryFile(const char* path);
void keepTemporaryFile();

// A file in folder (a path ending in its separator, or empty for the
// current folder) that has no name yet, open for writing, binary: it is
// never seen half-written and goes by itself if the process ends before
// nameUnnamedFile. unnamed keeps it open after the stream is closed, until
// closeUnnamedFile. nullptr where the system makes no such files; the
// caller then writes a named temporary file instead.
struct UnnamedFile {
    int handle = -1;
};
std::FILE* createUnnamedFile(const char* folder, UnnamedFile& unnamed);

// Gives the written unnamed file the name path, where nothing may be yet
// (EEXIST otherwise); false with errno when it cannot.
bool nameUnnamedFile(const UnnamedFile& unnamed, const char* path);
void closeUnnamedFile(UnnamedFile& unnamed);

// Creates the file path for writing, binary; nullptr when something of that
// name exists already or the file cannot be made.
std::FILE* createNewFile(const char* path);

// Whether a backslash separates a path's folders here (Windows), as a
// slash does everywhere.
bool backslashSeparates();

// Renames from to to, replacing a file there; false when it could not.
bool replaceFile(const char* from, const char* to);

// Renames from to to where nothing is there, in one step: false with errno
// EEXIST where something is, so that what came there is never replaced
// unseen.
bool renameNew(const char* from, const char* to);

// Length in bytes of a regular file open as stream, its position left where
// it was; -1 for anything else (a pipe, a directory, a device) or when the
// length cannot be told.
std::int64_t regularFileSize(std::FILE* stream);

// Whether both paths name one existing file, by any name (device and inode,
// or volume and file index).
bool sameFile(const char* a, const char* b);

// What names one file whatever path reaches it: device and inode, or
// volume and file index.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the existing file path names, its links followed; false
// when there is none or it cannot be asked.
bool identityOf(const char* path, FileIdentity& identity);

// What tells that an open file changed: its size and its change times.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t modified = 0; // nanoseconds
    std::int64_t changed = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file open as stream; false when it cannot be had.
bool stampOf(std::FILE* stream, FileStamp& stamp);

// The time now on the clock that stamps files, in the unit of
// FileStamp::modified.
std::int64_t stampClockNow();

// FileStamp's unit: nanoseconds on every system here.
constexpr std::int64_t stampTicksPerSecond = 1000000000;

// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t physicalMemory();

// This process's number, for names that no other running process uses.
std::uint64_t processNumber();

// A buffer for the input image, bytes long; nullptr when there is no memory.
// Large ones go on huge pages where the system has them. Freed only by
// freeImageBuffer.
std::uint8_t* allocateImageBuffer(std::size_t bytes);
void freeImageBuffer(std::uint8_t* buffer);

// The first fileSize bytes of the file open as stream, privately mapped and
// writable, followed by at least one more writable byte; writes change the
// mapping only. nullptr where the system cannot map it (or never maps: the
// image is then read into a buffer). mappedBytes is what unmapImage needs.
// While the mapping lives, reading a page that the file no longer backs (the
// file was cut short by another program) ends the process with the line
// "FILE READ ERROR!" and status -1; or, after setLostPageExit, with
// "PROGRAM: NAME: cut short while it was read" on standard error and that
// status, the temporary files being written removed first. Safe to call
// from several threads.
std::uint8_t* mapImage(std::FILE* stream, std::size_t fileSize, std::size_t& mappedBytes, const char* name = nullptr);
void setLostPageExit(const char* program, int status);
void unmapImage(std::uint8_t* mapping, std::size_t mappedBytes);

// Whether the file behind a mapping from mapImage still has the size and
// change times it had when it was mapped. A mapping follows its file: bytes
// rewritten in place, or cut off inside the last page, would be read as they
// are now, where the page guard does not see it. True for anything that is
// not such a mapping.
bool mappedFileUnchanged(const std::uint8_t* mapping);

// The entry of both programs: body runs with the arguments as UTF-8 text
// (their wildcard patterns already expanded, by the shell or, on Windows, by
// the runtime), and a stray exception ends with status -1, not an abort.
// Before it, standard input, output and error are made sure to be open (on
// the null device where they were closed), so that no file the run opens
// takes their place; writes that fail (a full disk, a file-size limit, a
// reader that left) fail as writes instead of ending the process by signal.
// After it, lines that could not be delivered (standard output closed, full
// or gone) turn a status of 0 into -1. A run that runs out of memory says so
// on standard error as "PROGRAM: no memory for the run" and ends with -1.
using ProgramBody = int (*)(int argc, const char* const* argv);
#ifdef _WIN32
int enter(const char* program, ProgramBody body, int argc, wchar_t** argv);
#else
int enter(const char* program, ProgramBody body, int argc, char** argv);
#endif

} // namespace sonbit
