// How well a stream reproduces its source as heard, in one figure: both
// the source's levels (resampled to the output rate) and the decoded
// levels are low-passed at a quarter of the output rate, the decoded ones
// are fitted to the source by the least-squares gain and offset, and the
// figure is 10 log10(source energy / residual energy) in dB. It does not
// depend on the gain a stream was made with.
//
// Every step is integer arithmetic, or double arithmetic in a fixed order
// without fused operations (the library is built -ffp-contract=off), so
// the figure and every choice made on it are the same on every target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonbit {

// cos and 10^(x/20) from + - * / alone: no library routine whose last bit
// differs between systems.
double fixedCosine(double x);
double decibelsToFactor(double decibels);

// The taps of a low-pass FIR of odd length count (a Hamming-windowed sinc
// cut off at cutoff, a fraction of the sample rate below 0.5), scaled to
// sum to 2^16 exactly.
std::vector<std::int32_t> lowpassTaps(double cutoff, std::size_t count);

// A symmetric FIR (lowpassTaps) folded about its centre: the centre tap,
// and the distance and tap of each pair either side that is not 0 (a
// quarter-rate cut has none at even distances).
struct FoldedTaps {
    double centre = 0;
    std::vector<std::size_t> distances;
    std::vector<double> sides;
};
FoldedTaps foldedTaps(const std::vector<std::int32_t>& taps);

// Filters levels in place with taps (odd count), centred, the ends held:
// each output is rounded and kept in 0..65535.
void filterInPlace(std::vector<std::uint16_t>& levels, const std::vector<std::int32_t>& taps);

// The same rule on a piece: out[i] is the output centred on values[i], for
// i < outputs, values readable as far either side as the taps reach (the
// caller holds the ends); sums is room for outputs values.
void filterPiece(const FoldedTaps& taps, const double* values, std::size_t outputs, double* sums, std::uint16_t* out);

// The measure's low-pass: a quarter of the output rate, 63 taps.
std::vector<std::int32_t> bandTaps();

// The figure's ceiling: a residual of 10^-12 of the source energy or less.
constexpr double qualityCeiling = 120.0;

// The sums the figure is made of, fed a sample pair at a time: one source
// and the decoded levels of one stream, or of two at once (which share the
// source's filtering).
struct QualityMeasure {
    static constexpr std::size_t maxStreams = 2;
    explicit QualityMeasure(std::size_t streams = 1);
    void add(std::int32_t source, std::int32_t decoded); // one stream
    // count values of the source and of each stream's decoded levels.
    void addMany(const std::uint16_t* source, const std::int32_t* const* decoded, std::size_t count);
    // The figure in dB of a stream; 0 for a source without energy (nothing
    // to reproduce), qualityCeiling at most.
    double finish(std::size_t stream = 0);
    // source energy / residual energy, the figure before its log: for
    // comparing two runs exactly.
    double ratio(std::size_t stream = 0);

    std::size_t streams;
    // The running state: the filter (bandTaps), folded.
    FoldedTaps taps;
    // Values not yet filtered, with the 31 before the next centre; the
    // first value stands for those before the start, the last for those
    // after the end.
    std::vector<std::int32_t> sources;
    std::array<std::vector<std::int32_t>, maxStreams> decodeds;
    std::vector<double> filteredSums;
    std::vector<std::int32_t> filteredSource;
    std::array<std::vector<std::int32_t>, maxStreams> filteredDecoded;
    std::int32_t lastSource = 0;
    std::array<std::int32_t, maxStreams> lastDecoded{};
    bool started = false, finished = false;
    double sx = 0, sxx = 0, n = 0;
    std::array<double, maxStreams> sy{}, sxy{}, syy{};

    void filterPending(std::size_t outputs);
    void flush();

    // The two steps of filterPending, for a caller that filters pieces on
    // several threads and adds them in order:
    // out[i] = the filtered value centred on values[i], for i < outputs,
    // values readable as far either side as the filter reaches (the caller
    // holds the ends); sums is room for outputs values.
    void filterPiece(const std::int32_t* values, std::size_t outputs, double* sums, std::int32_t* out) const;
    // count filtered values of the source and of each stream, added to the
    // sums in order; finish and ratio then read them (a measure fed this way
    // takes no add or addMany).
    void addFiltered(const std::int32_t* source, const std::int32_t* const* decoded, std::size_t count);
};

// The measure's filter reaches this many values either side.
constexpr std::size_t measureReach = 31;

} // namespace sonbit
