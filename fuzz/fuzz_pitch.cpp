// The calls that follow the band-limited resampler (the optimal encoder,
// the gain search, the measure, the view) at any PITCH and gain, with no
// cap: their cost is bounded by the file and its output, so a run under
// -rss_limit_mb=1024 -timeout=10 stays clean. The first 16 input bytes are
// the arguments; the rest is the file.
#include "check.h"

#include <sonbit/sonbit.h>
#include <sonbit/sonbit_tool.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t argumentBytes = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < argumentBytes || size - argumentBytes > 1u << 16)
        return 0;
    std::int32_t pitch = 0;
    double gain = 0;
    std::memcpy(&pitch, data, 4);
    std::memcpy(&gain, data + 4, 8);
    const std::uint8_t flags = data[12];
    const std::uint8_t* wav = data + argumentBytes;
    const std::size_t wavSize = size - argumentBytes;

    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.pitch = pitch;
    encoding.encoder = (flags & 1) != 0 ? SONBIT_ENCODER_OPTIMAL : SONBIT_ENCODER_GREEDY;
    encoding.gain_auto = (flags & 2) != 0 ? 1 : 0;
    encoding.gain_db = (flags & 4) != 0 ? gain : 0;
    encoding.trim = (flags & 8) != 0 ? 1 : 0;
    encoding.lowpass_hz = (flags & 16) != 0 ? static_cast<std::uint32_t>(data[13]) * 100 : 0;

    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    sonbit_report report{};
    const sonbit_outcome made = sonbit_encode(wav, wavSize, &encoding, &stream, &encoded, &report);
    check(report.reason[sizeof report.reason - 1] == '\0', "a reason is a terminated text");
    if (made == SONBIT_CONVERTED) {
        double quality = 0;
        sonbit_quality(wav, wavSize, &encoding, stream.data, stream.size, &quality, &report);
        double low = 0, high = 0;
        sonbit_gain_search_range(wav, wavSize, &encoding, &low, &high, &report);
        check(low <= high, "a gain range runs upwards");
    }
    sonbit_buffer_free(&stream);

    // The page's way: a view of the file, encoded with the same settings.
    if ((flags & 32) != 0) {
        sonbit_view* view = nullptr;
        if (sonbit_view_open(wav, wavSize, &view) == SONBIT_CONVERTED) {
            sonbit_view_result result{};
            sonbit_view_encode(view, &encoding, 64u << 20, &result, &report);
            sonbit_view_free(view);
        }
    }
    return 0;
}
