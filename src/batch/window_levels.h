// Stage 2: window levels. Window i of a pitch starts at i * pitch hundredths
// of a frame; the pattern of windows over frames repeats with a period, so
// the weights of each phase are worked out once per run.
#pragma once

#include "frames.h"
#include "kernels/kernels.h"
#include "wav.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonbit::batch {

// Up to this pitch a window's weighted sum fits 32 bits and the reciprocal
// division is exact; larger pitches take the definition's resampler.
constexpr std::uint32_t exactPitchMax = 32768;
constexpr int reciprocalShift = 48;

// After `period` windows the pattern repeats `framesPerPeriod` frames on.
struct WindowPlan {
    std::uint64_t pitch = 0;
    std::uint64_t period = 1;
    std::uint64_t framesPerPeriod = 1;
    std::vector<std::uint32_t> firstFrame;  // per phase, from the period's first frame
    std::vector<std::uint32_t> weightStart; // per phase, into weights; period + 1 entries
    std::vector<std::uint32_t> weights;
    std::uint64_t reciprocal = 0; // divides a weighted sum by pitch with a multiply
    std::uint32_t maxTaps = 0;    // frames under the widest window
    std::vector<TwoTaps> twoTaps; // per phase, when maxTaps is 2
    PairTables pairs;             // the vector kernel's tables, when maxTaps is 2
};

WindowPlan planWindows(std::uint32_t pitch, const Kernels& kernels);

// Where the frames are.
struct FrameSource {
    const FileImage& image;
    const SampleFormat& format;
    Layout layout;
    std::uint64_t regionStart;
};

// A batch's buffers: the window levels, their bands, and the frame levels
// (room for the batch's frames and groupReach + 1 more).
struct WindowBuffers {
    std::int32_t* levels;
    std::int8_t* bands;
    std::uint16_t* frameLevels;
};

// The complete windows first .. first + count - 1 of a planned pitch. With
// wantBands (no offset) a leading run of windows may get bands straight
// away; returns how many did. The rest get levels.
std::size_t plannedWindows(const FrameSource& source, const WindowPlan& plan, const Kernels& kernels,
                           std::uint64_t first, std::size_t count, const WindowBuffers& buffers, bool wantBands);

// For a pitch that divides 100 every window lies inside one frame, and its
// value is that frame's, repeated 100 / pitch times. in holds the values of
// the frames from that of window first on.
void repeatPerWindow(const Kernels& kernels, const std::int8_t* in, std::uint64_t first, std::uint64_t pitch,
                     std::size_t count, std::int8_t* out);

// The last window when the data end cuts it short: the mean over the
// weights it did get, read from a bounded file (boundedWav).
std::int32_t cutShortLevel(const CheckedWav& bounded, std::uint64_t window, std::uint64_t pitch, std::uint64_t frames);

} // namespace sonbit::batch
