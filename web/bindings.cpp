// The page's way into the tool: runPage and prepareCanonical for JavaScript.
#include "page.h"
#include "prepare.h"

#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <string>
#include <vector>

namespace {

using emscripten::val;

std::vector<std::uint8_t> bytesOf(const val& array)
{
    return emscripten::convertJSArrayToNumberVector<std::uint8_t>(array);
}

template <typename T> val copyOut(const std::vector<T>& values)
{
    // A copy the page owns: the view into wasm memory would move when it grows.
    const val view(emscripten::typed_memory_view(values.size(), values.data()));
    return view.call<val>("slice");
}

val convertFile(const val& file, const std::string& pitch, const std::string& offset)
{
    const std::vector<std::uint8_t> bytes = bytesOf(file);
    const sonbit::PageResult r = sonbit::runPage(bytes.data(), bytes.size(), pitch.c_str(), offset.c_str());
    val out = val::object();
    out.set("lines", r.lines);
    out.set("converted", r.converted);
    out.set("refused", r.refused);
    out.set("reason", r.reason);
    out.set("isWav", r.isWav);
    out.set("preparable", r.preparable);
    out.set("prepareError", r.prepareError);
    out.set("formatTag", r.formatTag);
    out.set("channels", r.channels);
    out.set("bitsPerSample", r.bitsPerSample);
    out.set("sampleRate", r.sampleRate);
    out.set("pitch", r.pitch);
    out.set("offset", r.offset);
    out.set("outputRate", r.outputRate);
    out.set("previewRate", r.previewRate);
    out.set("finalIndex", r.finalIndex);
    out.set("stream", copyOut(r.stream));
    out.set("preview", copyOut(r.preview));
    out.set("sourceLevels", copyOut(r.sourceLevels));
    out.set("outputLevels", copyOut(r.outputLevels));
    out.set("decodedLevels", copyOut(r.decodedLevels));
    return out;
}

val prepareFile(const val& file, int channel, bool normalise)
{
    const std::vector<std::uint8_t> bytes = bytesOf(file);
    std::string error;
    const std::vector<std::uint8_t> copy =
        sonbit::prepareCanonical(bytes.data(), bytes.size(), channel, normalise, error);
    val out = val::object();
    out.set("error", error);
    out.set("wav", copyOut(copy));
    return out;
}

} // namespace

EMSCRIPTEN_BINDINGS(sonbit)
{
    emscripten::function("convertFile", &convertFile);
    emscripten::function("prepareFile", &prepareFile);
}
