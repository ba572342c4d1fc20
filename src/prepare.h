// The prepare step: a canonical copy of a WAV file the tool refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sonbit {

// What the prepare step reads of a WAV file: its sample format and data.
struct PreparableWav {
    std::uint16_t tag = 0; // the real format, the extensible one's sub-format
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t rate = 0;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    // The first loop of a smpl chunk, in frames, end not included; none
    // when loopEnd is 0.
    std::uint64_t loopStart = 0, loopEnd = 0;
};

// The frames a copy holds: from up to to, not included (held to the file's
// frames).
struct FrameSpan {
    std::uint64_t from = 0;
    std::uint64_t to = UINT64_MAX;
    // Linear fades over the span's first and last frames: the first frame
    // of a fade-in is silence, and so is the last of a fade-out.
    std::uint64_t fadeIn = 0, fadeOut = 0;
};

// The frames the file's data holds.
std::size_t framesOf(const PreparableWav& layout);

// Whether the prepare step can read the file, and its layout; false with
// why in error otherwise. Reads the chunks only, no sample.
bool readPreparable(const std::uint8_t* wav, std::size_t size, PreparableWav& layout, std::string& error);

// The bytes of the copy writePrepared makes of a readable file.
std::size_t preparedSize(const PreparableWav& layout, FrameSpan span = {});

// The copy into out (preparedSize bytes); false with why in error for a
// channel the file does not have (-1 mixes them all).
bool writePrepared(const PreparableWav& layout, int channel, bool normalise, std::uint8_t* out, std::string& error,
                   FrameSpan span = {});

// A canonical 16-bit mono PCM copy of a WAV file that the tool refuses or
// cannot use well: any chunk layout, integer PCM of 8 to 32 bits, float,
// A-law, mu-law, extensible. channel picks one (0 the first), or -1 mixes
// all; normalise scales the loudest sample to full scale. Empty, with why
// in error, when the file cannot be read.
std::vector<std::uint8_t> prepareCanonical(const std::uint8_t* wav, std::size_t size, int channel, bool normalise,
                                           std::string& error);

} // namespace sonbit
