// libsonbit for C++20: the C API of sonbit.h with its memory owned by
// objects, bytes in as std::span and out as std::vector, and a refused call
// thrown as sonbit::Refused (the outcome, the tool's line, the reason), as
// the Python and JavaScript packages do. Header only, over the C calls
// alone. A program built without exceptions calls sonbit.h directly.
//
//   const std::vector<std::uint8_t> stream = sonbit::convert(wav, {.pitch = 150, .offset = -3});
#ifndef SONBIT_SONBIT_HPP
#define SONBIT_SONBIT_HPP

#include <sonbit/sonbit.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sonbit {
// The library's own code is in namespace sonbit too; these names are kept
// apart from it (and from its symbols in the static library) by an inline
// namespace, so a caller still writes sonbit::convert.
inline namespace cpp1 {

using Bytes = std::vector<std::uint8_t>;

// A call that did not end in SONBIT_CONVERTED.
class Refused : public std::runtime_error {
public:
    Refused(sonbit_outcome outcome, const std::string& reason)
        : std::runtime_error(reason.empty() ? std::string(sonbit_outcome_line(outcome))
                                            : std::string(sonbit_outcome_line(outcome)) + " " + reason),
          outcome_(outcome), reason_(reason)
    {
    }
    sonbit_outcome outcome() const noexcept { return outcome_; }
    // The fixed line the programs print: "THIS IS NOT A .WAV FILE!", ...
    const char* line() const noexcept { return sonbit_outcome_line(outcome_); }
    // Why, for a person; may be empty.
    const std::string& reason() const noexcept { return reason_; }

private:
    sonbit_outcome outcome_;
    std::string reason_;
};

namespace detail {

inline void check(sonbit_outcome outcome, const sonbit_report& report)
{
    if (outcome != SONBIT_CONVERTED)
        throw Refused(outcome, report.reason);
}

// A sonbit_buffer freed however the call ends.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { sonbit_buffer_free(&buffer_); }
    sonbit_buffer* get() noexcept { return &buffer_; }
    Bytes take() const { return Bytes(buffer_.data, buffer_.data + buffer_.size); }

private:
    sonbit_buffer buffer_{};
};

// A sonbit_write_fn that appends to a Bytes; no memory is ENOMEM, which the
// library reports as SONBIT_NO_MEMORY.
inline int appendTo(void* context, const std::uint8_t* bytes, std::size_t count) noexcept
{
    try {
        static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + count);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

// A caller's sink called from C: what it throws is held here (it may not
// pass through the library) and thrown again once the call is back.
template <class Write> struct CallerSink {
    Write& write;
    std::exception_ptr thrown;

    static int call(void* context, const std::uint8_t* bytes, std::size_t count) noexcept
    {
        auto& sink = *static_cast<CallerSink*>(context);
        try {
            sink.write(std::span<const std::uint8_t>(bytes, count));
            return 0;
        } catch (...) {
            sink.thrown = std::current_exception();
            return EIO;
        }
    }
    void rethrow() const
    {
        if (thrown)
            std::rethrow_exception(thrown);
    }
};

} // namespace detail

// The library that was loaded, "1.2.0"; SONBIT_VERSION_* is this header's.
inline std::string_view version()
{
    return sonbit_version_string();
}

// The settings of a conversion: PITCH (0 means 100), OFFSET, and the file's
// name for the advice in a reason.
struct Settings {
    std::int32_t pitch = SONBIT_DEFAULT_PITCH;
    std::int32_t offset = 0;
    const char* name = nullptr;
};

// PITCH and OFFSET as the command line reads their text ("x96", "-300").
inline std::int32_t pitchFromText(const std::string& text)
{
    return sonbit_pitch_from_text(text.c_str());
}
inline std::int32_t offsetFromText(const std::string& text)
{
    return sonbit_offset_from_text(text.c_str());
}

// The stream sonbit writes for a WAV file held in memory.
inline Bytes convert(std::span<const std::uint8_t> wav, const Settings& settings = {})
{
    const sonbit_settings c{settings.pitch, settings.offset, settings.name};
    Bytes stream;
    sonbit_report report{};
    detail::check(sonbit_convert(wav.data(), wav.size(), &c, detail::appendTo, &stream, &report), report);
    return stream;
}

// The same stream handed to write(std::span<const std::uint8_t>) a piece
// at a time, for an output too large to hold. What write throws ends the
// conversion and is thrown from here.
template <class Write> void convert(std::span<const std::uint8_t> wav, const Settings& settings, Write&& write)
{
    const sonbit_settings c{settings.pitch, settings.offset, settings.name};
    detail::CallerSink<std::remove_reference_t<Write>> sink{write, nullptr};
    sonbit_report report{};
    const sonbit_outcome outcome = sonbit_convert(wav.data(), wav.size(), &c, sink.call, &sink, &report);
    sink.rethrow();
    detail::check(outcome, report);
}

// The header fields at their fixed offsets, and whether the tool converts
// the file (outcome SONBIT_CONVERTED) or why not.
struct Header {
    sonbit_header fields{};
    sonbit_outcome outcome = SONBIT_CONVERTED;
    std::string reason;
    bool convertible() const noexcept { return outcome == SONBIT_CONVERTED; }
};

inline Header header(std::span<const std::uint8_t> wav)
{
    Header header;
    sonbit_report report{};
    header.outcome = sonbit_read_header(wav.data(), wav.size(), &header.fields, &report);
    header.reason = report.reason;
    return header;
}

// Whether bytes begin as a RIFF/WAVE file.
inline bool isWav(std::span<const std::uint8_t> bytes)
{
    return sonbit_is_wav(bytes.data(), bytes.size()) != 0;
}

// The level (512 + 1024 x index) after each bit of a stream that starts at
// index start (0 to 63: sonbit::Refused otherwise).
inline std::vector<std::uint16_t> decode(std::span<const std::uint8_t> stream, std::int32_t start = SONBIT_START_INDEX)
{
    if (start < SONBIT_INDEX_MIN || start > SONBIT_INDEX_MAX)
        throw Refused(SONBIT_BAD_ARGUMENT, "a start index from 0 to 63");
    std::vector<std::uint16_t> levels(stream.size() * 8 + 1); // never empty: the call takes no null
    sonbit_decode_from(stream.data(), stream.size(), start, levels.data());
    levels.pop_back();
    return levels;
}

// The index after the last bit of a stream that starts at index start.
inline std::int32_t streamIndex(std::span<const std::uint8_t> stream, std::int32_t start = SONBIT_START_INDEX)
{
    return sonbit_stream_index_from(stream.data(), stream.size(), start);
}

// The WAV file sonbit-preview writes for a stream at rate samples a second,
// played from index start.
inline Bytes previewWav(std::span<const std::uint8_t> stream, std::uint32_t rate,
                        std::int32_t start = SONBIT_START_INDEX)
{
    Bytes wav;
    sonbit_report report{};
    detail::check(sonbit_preview_wav_from(stream.data(), stream.size(), rate, start, detail::appendTo, &wav, &report),
                  report);
    return wav;
}

// A canonical 16-bit mono copy of a file the tool refuses: channel picks
// one (0 the first), none mixes them all.
inline Bytes prepare(std::span<const std::uint8_t> wav, std::optional<std::int32_t> channel = std::nullopt,
                     bool normalise = false)
{
    detail::Buffer copy;
    sonbit_report report{};
    detail::check(sonbit_prepare(wav.data(), wav.size(), channel.value_or(-1), normalise ? 1 : 0, copy.get(), &report),
                  report);
    return copy.take();
}

// An encoding with the defaults, with which encode() writes convert()'s bytes.
inline sonbit_encoding defaultEncoding()
{
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    return encoding;
}

// The linear output and no centre, with which the hearing's calls are the
// encoding's own.
inline sonbit_hearing defaultHearing()
{
    sonbit_hearing hearing;
    sonbit_hearing_init(&hearing);
    return hearing;
}

// A stream with the encoder and controls asked for, and what was done; the
// source level its gain was taken around (its mean, with the centre).
struct Encoded {
    Bytes stream;
    sonbit_encoded what{};
    std::int32_t sourceMiddle = 32768;
};

inline Encoded encode(std::span<const std::uint8_t> wav, const sonbit_encoding& encoding,
                      const sonbit_hearing& hearing = defaultHearing())
{
    detail::Buffer stream;
    Encoded encoded;
    sonbit_report report{};
    sonbit_hearing heard = hearing;
    detail::check(sonbit_encode_heard(wav.data(), wav.size(), &encoding, &heard, stream.get(), &encoded.what, &report),
                  report);
    encoded.stream = stream.take();
    encoded.sourceMiddle = heard.source_middle;
    return encoded;
}

// How well a stream reproduces the WAV file it was made from, in dB, heard
// on the output given.
inline double quality(std::span<const std::uint8_t> wav, std::span<const std::uint8_t> stream,
                      const sonbit_encoding& encoding = defaultEncoding(),
                      const sonbit_hearing& hearing = defaultHearing())
{
    double decibels = 0;
    sonbit_report report{};
    detail::check(sonbit_quality_heard(wav.data(), wav.size(), &encoding, &hearing, stream.data(), stream.size(),
                                       &decibels, &report),
                  report);
    return decibels;
}

// What a conversion of a View gave. A refused file is not thrown: a front
// end shows its lines.
struct ViewResult {
    sonbit_outcome outcome = SONBIT_CONVERTED;
    std::string reason;
    sonbit_view_result result{};
    bool converted() const noexcept { return outcome == SONBIT_CONVERTED; }
};

// A file opened once (its bytes copied in) and converted again at each
// setting, read back as a front end shows it. Moves, does not copy; one
// thread at a time uses a view.
class View {
public:
    explicit View(std::span<const std::uint8_t> wav)
    {
        const sonbit_outcome outcome = sonbit_view_open(wav.data(), wav.size(), &view_);
        if (outcome != SONBIT_CONVERTED)
            throw Refused(outcome, "no memory for the file");
    }
    View(View&& other) noexcept : view_(std::exchange(other.view_, nullptr)) {}
    View& operator=(View&& other) noexcept
    {
        if (this != &other) {
            sonbit_view_free(view_);
            view_ = std::exchange(other.view_, nullptr);
        }
        return *this;
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { sonbit_view_free(view_); }

    // The header fields, whether the file begins as RIFF/WAVE, and whether
    // prepare() reads it (why not in the reason).
    std::pair<sonbit_view_file, std::string> describe() const
    {
        sonbit_view_file file{};
        sonbit_report report{};
        sonbit_view_describe(open(), &file, &report);
        return {file, report.reason};
    }

    // memoryLimit, when not 0, refuses a stream too large to hold with its
    // preview and sound.
    ViewResult convert(const Settings& settings = {}, std::uint64_t memoryLimit = 0)
    {
        const sonbit_settings c{settings.pitch, settings.offset, settings.name};
        return run([&](sonbit_view_result* result, sonbit_report* report) {
            return sonbit_view_convert(open(), &c, memoryLimit, result, report);
        });
    }
    // Heard through hearing (the linear output where it is left out).
    ViewResult encode(const sonbit_encoding& encoding, std::uint64_t memoryLimit = 0,
                      const sonbit_hearing& hearing = defaultHearing())
    {
        sonbit_hearing heard = hearing;
        return run([&](sonbit_view_result* result, sonbit_report* report) {
            return sonbit_view_encode_heard(open(), &encoding, &heard, memoryLimit, result, report);
        });
    }

    // The lines `sonbit FILE PITCH OFFSET` prints for the last conversion.
    std::string lines() const { return sonbit_view_lines(open()); }
    // The last conversion's stream, borrowed until the next one.
    std::span<const std::uint8_t> stream() const
    {
        std::size_t size = 0;
        const std::uint8_t* data = sonbit_view_stream(open(), &size);
        return {data, size};
    }
    // The last stream's preview WAV at its preview rate.
    Bytes previewWav() const
    {
        detail::Buffer wav;
        sonbit_report report{};
        detail::check(sonbit_view_preview(open(), wav.get(), &report), report);
        return wav.take();
    }
    // The lowest and highest value of a series under each of count equal
    // parts of [t0, t1) seconds: low, high, ... (-1 where there is none).
    std::vector<std::int32_t> columns(sonbit_series series, double t0, double t1, std::uint32_t count) const
    {
        if (!std::isfinite(t0) || !std::isfinite(t1) || !std::isfinite(t1 - t0))
            throw Refused(SONBIT_BAD_ARGUMENT, "times that are finite numbers");
        // Never empty: the call takes no null out.
        std::vector<std::int32_t> out(2 * static_cast<std::size_t>(count) + 2);
        const sonbit_outcome outcome = sonbit_view_columns(open(), series, t0, t1, count, out.data());
        if (outcome != SONBIT_CONVERTED)
            throw Refused(outcome, "no such series");
        out.resize(2 * static_cast<std::size_t>(count));
        return out;
    }
    // count values of a series from value from, as sound in -1 to 1 (fewer
    // at the end).
    std::vector<float> sound(sonbit_series series, std::uint64_t from, std::size_t count) const
    {
        if (count >= std::vector<float>().max_size())
            throw std::length_error("sonbit::View::sound: more values than a vector holds");
        std::vector<float> out(count + 1); // never empty, as above
        out.resize(static_cast<std::size_t>(sonbit_view_sound(open(), series, from, count, out.data())));
        return out;
    }

private:
    sonbit_view* open() const
    {
        if (view_ == nullptr)
            throw std::logic_error("sonbit::View used after it was moved from");
        return view_;
    }
    template <class Call> static ViewResult run(Call call)
    {
        ViewResult made;
        sonbit_report report{};
        made.outcome = call(&made.result, &report);
        made.reason = report.reason;
        return made;
    }

    sonbit_view* view_ = nullptr;
};

} // namespace cpp1
} // namespace sonbit

#endif
