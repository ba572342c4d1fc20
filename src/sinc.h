// The source as heard at the output rate: a band-limited resampler that
// the measure compares against and the optimal encoder follows, in place
// of the conversion's own two-tap means. Output sample n is the source at
// frame n x PITCH / 100 (frame k sounding at time k), or at n x an exact
// step, interpolated by a Kaiser-windowed sinc (80 dB stopband) cut off at
// half the lower of the two rates (at most down to 1/256 of the source's),
// ten of that rate's periods either side. Integer taps and sums, so the
// same levels on every target.
#pragma once

#include "convert.h"

#include <cstdint>
#include <vector>

namespace sonbit {

// An exact step is in 2^-32 of a frame.
constexpr std::uint64_t exactStepUnit = std::uint64_t{1} << 32;
// Exact steps from a hundredth of a frame to 128 frames (PITCH 1 to
// 12800), so that a position never wraps and the kernel stays the widest
// one's.
constexpr std::uint64_t exactStepMin = exactStepUnit / 100 + 1;
constexpr std::uint64_t exactStepMax = exactStepUnit * 128;

// How far the source moves on for each output sample: the PITCH's
// hundredths of a frame, or an exact ratio of the two rates.
struct OutputStep {
    std::uint32_t pitch = 100;
    std::uint64_t exact = 0; // frames in 2^-32 a sample; 0 for the PITCH's
};

// The output samples of frames at that step: as many as start before the
// last frame ends (windowsOf, for a PITCH).
std::uint64_t outputsOf(std::uint64_t frames, const OutputStep& step);

// The output rate of a source of sourceRate frames a second.
double outputRateOf(std::uint32_t sourceRate, const OutputStep& step);

// It reads the first channel's frames from the image as each call needs
// them, so it holds its taps and nothing the length of the file; the image
// must outlive it. Calls may run on several threads at once.
struct SincResampler {
    SincResampler(const CheckedWav& wav, std::uint32_t pitch);
    SincResampler(const CheckedWav& wav, const OutputStep& step);

    // The level of output sample n (0..65535).
    std::uint16_t level(std::uint64_t n) const;
    // The levels of output samples first .. first + count - 1, as level
    // gives them, the frame and phase stepped rather than divided out.
    void levels(std::uint64_t first, std::size_t count, std::uint16_t* out) const;

    std::uint32_t pitch; // 0 for an exact step
    // A position is a frame and units of a frame past it: hundredths for a
    // PITCH, 2^-32 for an exact step, whose taps are those of the nearest
    // of phaseCount phases (up to 1024).
    std::uint64_t unitsPerFrame = 100;
    std::uint64_t stepUnits = 100;
    std::size_t phaseCount = 100;
    int phaseShift = 0; // units past a frame to the phase
    const FileImage* image = nullptr;
    SampleFormat format;
    DataRegion bounded;
    std::uint64_t frameCount = 0;
    std::int64_t reach = 0; // taps either side of the frame at or before the time
    // The taps of each phase, 2 x reach each (whole numbers,
    // held as doubles: every product and sum is exact, in any order), and
    // the span of each that is not 0.
    std::vector<double> phases;
    std::vector<std::int64_t> firstTap, endTap;
    double cutoff = 0.5; // cycles a frame

    // Frames lo .. lo + count - 1 into out, the ends held: the first frame
    // stands for those before it, the last for those after.
    void readFrames(std::int64_t lo, std::size_t count, std::uint16_t* out) const;
    // Whether the taps of phase are one whole tap: the frame's level.
    bool identityAt(std::int64_t phase) const;
    // The level at phase (hundredths, or phaseCount-ths) past frame, from window, which holds the
    // frames from windowFirst on as far as the taps reach.
    std::uint16_t levelAt(std::int64_t frame, std::int64_t phase, const std::uint16_t* window,
                          std::int64_t windowFirst) const;
};

// The taps of one output at fraction (0 <= fraction < 1) of a frame past
// frame 0: 2 x reach of them, for frames 1 - reach .. reach, summing to
// 2^20 exactly.
void sincTaps(double cutoff, std::int64_t reach, double fraction, std::int32_t* taps);

} // namespace sonbit
