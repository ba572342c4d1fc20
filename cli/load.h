// The input file loaded whole as an image for the library: a private
// mapping of the file where the system has one, else a buffer read from it.
#pragma once

#include <sonbit/sonbit.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace sonbit {

// Gives a loaded image's memory back the way it was had: a buffer freed, a
// mapping unmapped.
struct LoadedRelease {
    void (*release)(std::uint8_t* buffer, std::size_t bytes) = nullptr;
    std::size_t bytes = 0;
    void operator()(std::uint8_t* buffer) const
    {
        if (release != nullptr)
            release(buffer, bytes);
    }
};

// The whole input file and one filler byte (SONBIT_IMAGE_FILLER) after it:
// the image sonbit_conversion_new reads in place.
struct LoadedImage {
    std::unique_ptr<std::uint8_t[], LoadedRelease> data;
    std::int32_t length = 0; // file size + 1
};

// Length of an open stream in bytes, leaving its position unchanged; -1 when
// the stream cannot seek or does not fit a signed 32-bit count.
std::int32_t size(std::FILE* stream);

// What getFile returns when the file cannot be opened; the caller reports it
// (the tool prints "File Open error [path]"), errno saying why.
constexpr std::int32_t cannotOpen = -1;

// Loads the file at path (UTF-8) into image. Returns the new length (file
// size + 1), cannotOpen, or 0 when it cannot be loaded (not a seekable
// regular file, too large for the 32-bit length, or no memory for the
// buffer).
//
// With mayMap the image may be a private mapping of the file rather than a
// copy, which saves filling fresh memory; it holds the same bytes. The file
// must then not be cut short while the image is in use: where the system
// maps it, reading a page that has gone ends the process with
// "FILE READ ERROR!" and status -1.
//
// Where it returns 0, why (when given) is set to the reason in words.
std::int32_t getFile(LoadedImage& image, const char* path, bool mayMap = false, const char** why = nullptr);

// Reads the size bytes of the open regular file from where it stands into
// bytes, and makes sure they are one version of it: no byte more after
// them, the same size and change times after the read as before, and, for a
// file changed within the clock's last second (whose times may not have
// moved yet: they move in ticks of some milliseconds), the same bytes read a
// second time. False with why in reason otherwise.
bool readUnchanged(std::FILE* file, std::uint8_t* bytes, std::size_t size, const char*& reason);

// Whether the image still holds the file as it was loaded: a copy always
// does; a mapping does while the file keeps its size and change times.
bool imageStillLoaded(const LoadedImage& image);

} // namespace sonbit
