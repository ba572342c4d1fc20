// The page's way into the tool: the opened file and its current conversion
// live here, in the page's one WebAssembly instance, and JavaScript asks for
// what it shows: the lines, the header fields, the stream and the preview
// as downloads, the plot a column at a time, a series as sound.
#include "page.h"
#include "prepare.h"

#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using emscripten::val;

// The page holds one file and one conversion of it at a time.
std::unique_ptr<sonbit::PageFile> opened;
std::unique_ptr<sonbit::PageResult> current;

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

val openFile(const val& file)
{
    current.reset(); // it reads the file that is replaced
    opened.reset();
    // The bytes go straight into the image, with no copy between.
    const auto size = file["length"].as<double>();
    sonbit::FileImage image;
    std::int32_t length = 0;
    if (size <= static_cast<double>(sonbit::imageFileMax) &&
        sonbit::allocateImage(image, static_cast<std::int32_t>(size) + 1)) {
        length = static_cast<std::int32_t>(size) + 1;
        const auto bytes = static_cast<std::size_t>(size);
        val(emscripten::typed_memory_view(bytes, image.data.get())).call<void>("set", file);
        image.data[bytes] = sonbit::fillerByte;
    }
    opened = std::make_unique<sonbit::PageFile>(sonbit::openPage(std::move(image), length));
    val out = val::object();
    out.set("isWav", opened->isWav);
    out.set("preparable", opened->preparable);
    out.set("prepareError", opened->prepareError);
    out.set("formatTag", opened->formatTag);
    out.set("channels", opened->channels);
    out.set("bitsPerSample", opened->bitsPerSample);
    out.set("sampleRate", opened->sampleRate);
    return out;
}

val convertOpened(const std::string& pitch, const std::string& offset)
{
    current.reset();
    val out = val::object();
    if (!opened)
        return out;
    current = std::make_unique<sonbit::PageResult>(sonbit::runPage(*opened, pitch.c_str(), offset.c_str()));
    const sonbit::PageResult& r = *current;
    out.set("lines", r.lines);
    out.set("converted", r.converted);
    out.set("refused", r.refused);
    out.set("reason", r.reason);
    out.set("pitch", r.pitch);
    out.set("offset", r.offset);
    out.set("outputRate", r.outputRate);
    out.set("previewRate", r.previewRate);
    out.set("finalIndex", r.finalIndex);
    out.set("flatSource", r.flatSource);
    out.set("frames", static_cast<double>(r.frames));
    out.set("samples", static_cast<double>(r.samples));
    return out;
}

val stream()
{
    return current ? copyOut(current->stream) : val::null();
}

val preview()
{
    return current ? copyOut(sonbit::pagePreview(*current)) : val::null();
}

val columns(int series, double t0, double t1, int count)
{
    if (!current || series < 0 || series >= static_cast<int>(sonbit::plotSeriesCount) || count <= 0)
        return val::null();
    return copyOut(sonbit::plotColumns(*current, static_cast<sonbit::PlotSeries>(series), t0, t1,
                                       static_cast<std::uint32_t>(count)));
}

val sound(int series, double from, double count)
{
    if (!current || series < 0 || series >= static_cast<int>(sonbit::plotSeriesCount) || from < 0 || count < 0)
        return val::null();
    return copyOut(sonbit::seriesSound(*current, static_cast<sonbit::PlotSeries>(series),
                                       static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(count)));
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
    emscripten::function("openFile", &openFile);
    emscripten::function("convertOpened", &convertOpened);
    emscripten::function("stream", &stream);
    emscripten::function("preview", &preview);
    emscripten::function("columns", &columns);
    emscripten::function("sound", &sound);
    emscripten::function("prepareFile", &prepareFile);
}
