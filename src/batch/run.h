// The conversion's batch stages (src/batch/): the same bytes as
// convertPlain made a batch of samples at a time, in two steps so that
// everything is had before the output is opened; the resampled levels the
// encoders follow; the bands encoded into packed bytes.
#pragma once

#include "convert.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sonbit {

// The same bytes and result as convertPlain, made a batch of samples at a
// time (src/batch/). With vectorOk false it keeps to the portable scalar
// code even where the processor has wider vector instructions. False also
// when there is no memory for its buffers.
bool convert(const CheckedWav& wav, const ConvertSettings& settings, ByteSink& output, bool vectorOk = true);

// convert in two steps, so that everything it allocates is had before the
// output is opened: the plan and the buffers (src/batch/run.cpp), then the
// run. The image must outlive the preparation.
struct BatchState;
struct PreparedConversion {
    PreparedConversion();
    ~PreparedConversion();
    PreparedConversion(PreparedConversion&&) noexcept;
    PreparedConversion& operator=(PreparedConversion&&) noexcept;
    std::unique_ptr<BatchState> state;
};

// False when there is no memory for the conversion. helpers is how many
// threads make batches ahead of the run: -1 as the run's length and the
// machine's cores decide, else that many (at most 3; none for the
// resampler's route), for the tests.
bool prepareConversion(const CheckedWav& wav, const ConvertSettings& settings, PreparedConversion& prepared,
                       bool vectorOk = true, std::int32_t helpers = -1);

// The number of bytes a prepared conversion writes.
std::uint64_t streamBytesOf(const PreparedConversion& prepared);

// Converts into output; false when a write failed.
bool runConversion(PreparedConversion& prepared, ByteSink& output);

// The index after the last bit the last run wrote: the encoder's own, so
// that no caller decodes the stream again to learn it (the start index
// before a run).
std::int32_t finalIndexOf(const PreparedConversion& prepared);

// The level of every output sample, as convertPlain resamples them, made a
// batch at a time through the same stages (the window levels, before any
// offset): the encoders' target. False when there is no memory for it.
bool resampledLevels(const CheckedWav& wav, std::uint32_t pitch, std::vector<std::uint16_t>& out, bool vectorOk = true);

// The same levels a piece at a time, from any output sample: prepareLevels
// plans them (false when there is no memory), levelCountOf says how many
// there are, and levelsAt gives first .. first + count - 1 of them (false
// when there is no memory for its buffers). levelsAt reads only the image
// and the plan, so it may run on several threads at once.
bool prepareLevels(const CheckedWav& wav, std::uint32_t pitch, PreparedConversion& prepared, bool vectorOk = true);
std::uint64_t levelCountOf(const PreparedConversion& prepared);
bool levelsAt(const PreparedConversion& prepared, std::uint64_t first, std::size_t count, std::uint16_t* out);

// Encodes count samples, given as bands q = (shifted level - 512) >> 10 in
// -1..63, starting from levelIndex, into count / 8 packed bytes; count is a
// multiple of 8. Returns the index after the last sample.
std::int32_t encodeBands(const std::int8_t* q, std::size_t count, std::int32_t levelIndex, std::uint8_t* out,
                         bool vectorOk);

} // namespace sonbit
