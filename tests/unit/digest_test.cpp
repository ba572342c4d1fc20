// One list of expected output bytes for every platform: the built tool
// converts the bundled example and generated files of every sample layout,
// and the SHA-256 of each stream must match tests/digests.txt. The same
// list holds natively, under wine and under qemu, through the programs,
// the C API and the C++ header.
#include "run_tool.h"
#include "sha256.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit.hpp>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

TEST(Sha256, KnownAnswers)
{
    EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks of padding.
    EXPECT_EQ(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Whole blocks read in place, then a tail of 48 and of 0 bytes.
    EXPECT_EQ(
        sha256("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
               "tnopqrstu"),
        "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    EXPECT_EQ(sha256(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

// 1500 frames of a triangle with a little noise, a different phase in each
// channel, as signed 16-bit levels widened or narrowed to the sample size.
// Integer arithmetic only, so every platform builds the same bytes.
Bytes generated(int channels, int bits)
{
    Bytes samples;
    std::uint32_t noise = 12345;
    for (int frame = 0; frame < 1500; ++frame) {
        for (int channel = 0; channel < channels; ++channel) {
            const int phase = (frame + 37 * channel) % 400;
            const int triangle = (phase < 200 ? phase : 400 - phase) * 300 - 30000;
            noise = noise * 1664525u + 1013904223u; // wraps modulo 2^32 by design
            const int level = triangle + static_cast<int>(noise >> 24) * 8 - 1024;
            const auto word = static_cast<std::uint16_t>(level); // two's complement
            if (bits == 8) {
                samples.push_back(static_cast<std::uint8_t>((word >> 8) ^ 0x80)); // offset binary
                continue;
            }
            if (bits == 24)
                samples.push_back(static_cast<std::uint8_t>(noise >> 16)); // the low byte
            samples.push_back(static_cast<std::uint8_t>(word & 0xFF));
            samples.push_back(static_cast<std::uint8_t>(word >> 8));
        }
    }
    return test::canonicalWav(static_cast<std::uint16_t>(channels), static_cast<std::uint16_t>(bits), samples);
}

std::map<std::string, std::string> committedDigests(const char* path = SONBIT_DIGESTS)
{
    bool found = false;
    const std::string text = test::readFile(test::hostPath(path), &found);
    EXPECT_TRUE(found) << path;
    std::map<std::string, std::string> digests;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t gap = line.find("  ");
        if (gap != std::string::npos)
            digests[line.substr(gap + 2)] = line.substr(0, gap);
    }
    return digests;
}

// The example and the generated files of every layout, by name.
std::vector<std::pair<std::string, Bytes>> inputFiles()
{
    bool found = false;
    const std::string example = test::readFile(test::hostPath(SONBIT_EXAMPLE), &found);
    EXPECT_TRUE(found);
    std::vector<std::pair<std::string, Bytes>> files{{"example.wav", Bytes(example.begin(), example.end())}};
    for (const int bits : {8, 16, 24}) {
        for (const int channels : {1, 2})
            files.emplace_back((channels == 1 ? "mono" : "stereo") + std::to_string(bits) + ".wav",
                               generated(channels, bits));
    }
    return files;
}

TEST(Digests, EveryPlatformWritesTheCommittedBytes)
{
    test::TempDir dir;
    std::vector<std::string> inputs;
    for (const auto& [name, bytes] : inputFiles()) {
        test::writeFile(dir / name, bytes);
        inputs.push_back(name);
    }

    const std::string exe = test::hostPath(SONBIT_EXE);
    const std::map<std::string, std::string> expected = committedDigests();
    std::string actualList;
    std::size_t checked = 0;
    const auto compare = [&](const std::string& what, const std::string& bytes) {
        const std::string digest = sha256(bytes);
        actualList.append(digest).append("  ").append(what).append("\n");
        const auto entry = expected.find(what);
        if (entry == expected.end()) {
            ADD_FAILURE() << "no committed digest for " << what;
            return;
        }
        EXPECT_EQ(digest, entry->second) << what;
        ++checked;
    };
    for (const std::string& input : inputs) {
        for (const char* pitch : {"37", "100", "150"}) {
            for (const char* offset : {"0", "-3"}) {
                const std::string what = input + " " + pitch + " " + offset;
                const auto r = test::runTool(exe, dir.path(), {input, pitch, offset, "out.pcm"});
                EXPECT_EQ(r.out, "Read...\nConvert...\nFINISH\n") << what;
                compare(what, test::readFile(dir / "out.pcm"));
                if (input != "example.wav")
                    continue;
                // And what sonbit-preview makes of the example's streams at
                // their output rate (the example is 22050 Hz).
                const std::string rate = std::to_string((22050 * 100 + std::stoi(pitch) / 2) / std::stoi(pitch));
                const std::string previewed = std::string(what).append(" preview ").append(rate);
                const auto p =
                    test::runTool(test::hostPath(SONBIT_PREVIEW_EXE), dir.path(), {"out.pcm", rate, "p.wav"});
                EXPECT_EQ(p.status, 0) << previewed;
                compare(previewed, test::readFile(dir / "p.wav"));
            }
        }
    }
    EXPECT_EQ(checked, expected.size()) << "the list holds entries that no run made";
    if (HasFailure())
        std::printf("The digests of this platform:\n%s", actualList.c_str());
}

TEST(Digests, SonbitPackWritesTheCommittedBytes)
{
    // Every file of the list in one run a setting, each to DIR/NAME.pcm.
    test::TempDir dir;
    std::vector<std::string> args;
    for (const auto& [name, bytes] : inputFiles()) {
        test::writeFile(dir / name, bytes);
        args.push_back(name);
    }
    std::size_t checked = 0;
    const std::map<std::string, std::string> expected = committedDigests();
    for (const char* pitch : {"37", "100", "150"}) {
        for (const char* offset : {"0", "-3"}) {
            std::vector<std::string> run = {"--pitch", pitch, "--offset=" + std::string(offset), "-o", "out", "-q"};
            run.insert(run.end(), args.begin(), args.end());
            const auto r = test::runTool(test::hostPath(SONBIT_PACK_EXE), dir.path(), run);
            ASSERT_EQ(r.status, 0) << r.err;
            for (const std::string& input : args) {
                const std::string what = input + " " + pitch + " " + offset;
                const std::string name = input.substr(0, input.size() - 4);
                EXPECT_EQ(sha256(test::readFile(dir / ("out/" + name + ".pcm"))), expected.at(what)) << what;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 42u);
}

// A line of digests.txt: the input, PITCH and OFFSET as typed, and for a
// preview the word "preview" and its rate.
struct StreamEntry {
    std::string input, pitch, offset, preview;
    std::uint32_t rate = 0;
};

StreamEntry streamEntry(const std::string& what)
{
    StreamEntry entry;
    std::istringstream words(what);
    words >> entry.input >> entry.pitch >> entry.offset >> entry.preview >> entry.rate;
    return entry;
}

sonbit_settings settingsOf(const StreamEntry& entry)
{
    return {sonbit_pitch_from_text(entry.pitch.c_str()), sonbit_offset_from_text(entry.offset.c_str()),
            entry.input.c_str()};
}

std::map<std::string, Bytes> inputFilesByName()
{
    std::map<std::string, Bytes> files;
    for (auto& [name, bytes] : inputFiles())
        files[name] = std::move(bytes);
    return files;
}

TEST(Digests, TheLibraryMakesTheCommittedBytes)
{
    // Every committed entry through the C API itself: PITCH and OFFSET from
    // their texts, the stream and the preview into buffers.
    const std::map<std::string, Bytes> files = inputFilesByName();
    std::size_t checked = 0;
    for (const auto& [what, digest] : committedDigests()) {
        const StreamEntry entry = streamEntry(what);
        const auto& [input, pitch, offset, preview, rate] = entry;
        const Bytes& wav = files.at(input);
        const sonbit_settings settings = settingsOf(entry);
        sonbit_buffer stream{};
        sonbit_report report{};
        ASSERT_EQ(sonbit_convert_to_buffer(wav.data(), wav.size(), &settings, &stream, &report), SONBIT_CONVERTED)
            << what << ": " << report.reason;
        sonbit_buffer made{};
        if (preview.empty()) {
            sonbit_buffer_write(&made, stream.data, stream.size);
        } else {
            EXPECT_EQ(sonbit_preview_wav_to_buffer(stream.data, stream.size, rate, &made, &report), SONBIT_CONVERTED)
                << what;
        }
        EXPECT_EQ(sha256(std::string(reinterpret_cast<const char*>(made.data), made.size)), digest) << what;
        sonbit_buffer_free(&made);

        // The greedy encoder with every control at rest: the same bytes.
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.pitch = settings.pitch;
        encoding.offset = settings.offset;
        sonbit_buffer encoded{};
        ASSERT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &encoded, nullptr, &report), SONBIT_CONVERTED);
        EXPECT_EQ(Bytes(encoded.data, encoded.data + encoded.size), Bytes(stream.data, stream.data + stream.size))
            << what;
        sonbit_buffer_free(&encoded);

        // The same bytes through a view, opened once and converted twice.
        sonbit_view* view = nullptr;
        ASSERT_EQ(sonbit_view_open(wav.data(), wav.size(), &view), SONBIT_CONVERTED);
        sonbit_view_result result{};
        const sonbit_settings other{pitch == "50" ? 100 : 50, 0, nullptr};
        EXPECT_EQ(sonbit_view_convert(view, &other, 0, &result, &report), SONBIT_CONVERTED) << what;
        EXPECT_EQ(sonbit_view_convert(view, &settings, 0, &result, &report), SONBIT_CONVERTED) << what;
        EXPECT_STREQ(sonbit_view_lines(view), "Read...\nConvert...\nFINISH\n");
        std::size_t size = 0;
        const std::uint8_t* bytes = sonbit_view_stream(view, &size);
        EXPECT_EQ(Bytes(bytes, bytes + size), Bytes(stream.data, stream.data + stream.size)) << what;
        EXPECT_EQ(result.samples, 8 * std::uint64_t{size});
        EXPECT_EQ(result.final_index, sonbit_stream_index(bytes, size));
        if (!preview.empty() && rate == result.preview_rate) {
            EXPECT_EQ(sonbit_view_preview(view, &made, &report), SONBIT_CONVERTED);
            EXPECT_EQ(sha256(std::string(reinterpret_cast<const char*>(made.data), made.size)), digest) << what;
            sonbit_buffer_free(&made);
        }
        sonbit_view_free(view);
        sonbit_buffer_free(&stream);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

// A digest list's line: the SHA-256, two spaces, what it names.
std::string digestLine(const std::string& digest, const std::string& line)
{
    std::string expected = digest;
    expected += "  ";
    expected += line;
    return expected;
}

// The encoding a line of encoded-digests.txt names ("input pitch offset
// key=value ... = figures"), and its input; a key it does not know is
// named in unknown.
sonbit_encoding encodingOf(const std::string& line, std::string& input, std::string& unknown,
                           sonbit_hearing* hearing = nullptr)
{
    std::istringstream words(line.substr(0, line.find(" = ")));
    std::string pitch, offset, word;
    words >> input >> pitch >> offset;
    double rate = 0;
    bool exact = false;
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    encoding.pitch = sonbit_pitch_from_text(pitch.c_str());
    encoding.offset = sonbit_offset_from_text(offset.c_str());
    while (words >> word) {
        const std::string key = word.substr(0, word.find('='));
        const std::string value = word.substr(word.find('=') + 1);
        if (key == "encoder")
            encoding.encoder = value == "optimal" ? SONBIT_ENCODER_OPTIMAL : SONBIT_ENCODER_GREEDY;
        else if (key == "gain" && value == "auto")
            encoding.gain_auto = 1;
        else if (key == "gain")
            encoding.gain_db = std::stod(value);
        else if (key == "lowpass")
            encoding.lowpass_hz = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "trim")
            encoding.trim = value == "yes";
        else if (key == "loop")
            encoding.loop = value == "yes";
        else if (key == "start-index")
            encoding.start_index = std::stoi(value);
        else if (key == "end-index")
            encoding.end_index = std::stoi(value);
        else if (key == "output" && hearing != nullptr)
            hearing->output = sonbit_output_from_name(value.c_str());
        else if (key == "centre" && hearing != nullptr)
            hearing->centre = value == "yes";
        else if (key == "rate")
            rate = std::stod(value); // in Hz here
        else if (key == "exact-rate" && hearing != nullptr)
            exact = value == "yes";
        else
            unknown = key;
    }
    if (exact)
        hearing->rate_hz = rate;
    else if (rate != 0)
        unknown = "rate without exact-rate";
    return encoding;
}

// A line of encoded-digests.txt for a stream made from it: the stream's
// SHA-256, the settings, its measure and gain.
std::string encodedLineOf(const std::string& line, const std::uint8_t* stream, std::size_t size,
                          const sonbit_encoded& encoded)
{
    char figures[64];
    std::snprintf(figures, sizeof figures, " = %.2f %.2f", encoded.quality_db, encoded.gain_db);
    std::string made =
        digestLine(sha256(std::string(reinterpret_cast<const char*>(stream), size)), line.substr(0, line.find(" = ")));
    made += figures;
    return made;
}

// A line of encoded-digests.txt as the library makes it again.
std::string encodedLine(const std::map<std::string, Bytes>& files, const std::string& line)
{
    std::string input, unknown;
    sonbit_hearing hearing;
    sonbit_hearing_init(&hearing);
    const sonbit_encoding encoding = encodingOf(line, input, unknown, &hearing);
    if (!unknown.empty())
        return "no key " + unknown;
    // The output heard and the centre through the calls that take them;
    // the rest through the encoding's own.
    const bool heard = hearing.output != SONBIT_OUTPUT_LINEAR || hearing.centre != 0 || hearing.rate_hz != 0;
    const Bytes& wav = files.at(input);
    sonbit_buffer stream{};
    sonbit_encoded encoded{};
    sonbit_report report{};
    std::string made = "refused: ";
    if ((heard ? sonbit_encode_heard(wav.data(), wav.size(), &encoding, &hearing, &stream, &encoded, &report)
               : sonbit_encode(wav.data(), wav.size(), &encoding, &stream, &encoded, &report)) == SONBIT_CONVERTED)
        made = encodedLineOf(line, stream.data, stream.size, encoded);
    else
        made += report.reason;
    sonbit_buffer_free(&stream);
    // The image read in place gives the same line.
    Bytes image = wav;
    image.push_back(SONBIT_IMAGE_FILLER);
    std::string inPlace = "refused: ";
    if ((heard ? sonbit_encode_image_heard(image.data(), image.size(), &encoding, &hearing, &stream, &encoded, &report)
               : sonbit_encode_image(image.data(), image.size(), &encoding, &stream, &encoded, &report)) ==
        SONBIT_CONVERTED)
        inPlace = encodedLineOf(line, stream.data, stream.size, encoded);
    else
        inPlace += report.reason;
    sonbit_buffer_free(&stream);
    return inPlace == made ? made : "the image gives " + inPlace + " where the bytes give " + made;
}

// The SHA-256 of what a line of digests.txt names (a stream, or its
// preview), as the library makes it.
std::string streamDigest(const std::map<std::string, Bytes>& files, const std::string& what)
{
    const StreamEntry entry = streamEntry(what);
    const Bytes& wav = files.at(entry.input);
    const sonbit_settings settings = settingsOf(entry);
    sonbit_buffer stream{};
    sonbit_buffer made{};
    sonbit_outcome outcome = sonbit_convert_to_buffer(wav.data(), wav.size(), &settings, &stream, nullptr);
    if (outcome == SONBIT_CONVERTED && !entry.preview.empty())
        outcome = sonbit_preview_wav_to_buffer(stream.data, stream.size, entry.rate, &made, nullptr);
    const sonbit_buffer& bytes = entry.preview.empty() ? stream : made;
    std::string digest = sha256(std::string(reinterpret_cast<const char*>(bytes.data), bytes.size));
    sonbit_buffer_free(&stream);
    sonbit_buffer_free(&made);
    return outcome == SONBIT_CONVERTED ? digest : what + ": " + sonbit_outcome_line(outcome);
}

TEST(Digests, TheEncodersMakeTheCommittedBytes)
{
    // The optimal search, the gain search and the measure: integer costs and
    // fixed double arithmetic, so the same bytes and figures everywhere.
    const std::map<std::string, Bytes> files = inputFilesByName();
    std::size_t checked = 0;
    for (const auto& [line, digest] : committedDigests(SONBIT_ENCODED_DIGESTS)) {
        EXPECT_EQ(encodedLine(files, line), digestLine(digest, line));
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

TEST(Digests, TheCxxHeaderMakesTheCommittedBytes)
{
    // Every committed stream, preview and encoding through sonbit.hpp.
    const std::map<std::string, Bytes> files = inputFilesByName();
    for (const auto& [what, digest] : committedDigests()) {
        const StreamEntry entry = streamEntry(what);
        const sonbit_settings c = settingsOf(entry);
        const Bytes stream = sonbit::convert(files.at(entry.input), {c.pitch, c.offset, c.name});
        const Bytes made = entry.preview.empty() ? stream : sonbit::previewWav(stream, entry.rate);
        EXPECT_EQ(sha256(std::string(made.begin(), made.end())), digest) << what;
    }
    for (const auto& [line, digest] : committedDigests(SONBIT_ENCODED_DIGESTS)) {
        std::string input, unknown;
        sonbit_hearing hearing = sonbit::defaultHearing();
        const sonbit_encoding encoding = encodingOf(line, input, unknown, &hearing);
        EXPECT_EQ(unknown, "") << line;
        const sonbit::Encoded encoded = sonbit::encode(files.at(input), encoding, hearing);
        EXPECT_EQ(encodedLineOf(line, encoded.stream.data(), encoded.stream.size(), encoded.what),
                  digestLine(digest, line));
    }
}

TEST(Digests, CallsFromSeveralThreadsAtOnceMakeTheCommittedBytes)
{
    // The library keeps no state between calls: four threads converting,
    // previewing and encoding every committed entry at once, each in its own
    // order, make the same bytes as one. A shared buffer or table written by
    // a call would mix the threads' work.
    const std::map<std::string, Bytes> files = inputFilesByName();
    std::vector<std::pair<std::string, std::string>> entries; // what, and what it must make
    for (const auto& [what, digest] : committedDigests())
        entries.emplace_back(what, digest);
    const std::size_t streams = entries.size();
    for (const auto& [line, digest] : committedDigests(SONBIT_ENCODED_DIGESTS))
        entries.emplace_back(line, digestLine(digest, line));
    constexpr std::size_t threadCount = 4;
    std::vector<std::vector<std::string>> made(threadCount, std::vector<std::string>(entries.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < 3 * entries.size(); ++k) { // three rounds, for more overlap
                // Each thread from its own start, every other one backwards.
                const std::size_t j = (k + t * entries.size() / threadCount) % entries.size();
                const std::size_t i = t % 2 == 0 ? j : entries.size() - 1 - j;
                std::string got =
                    i < streams ? streamDigest(files, entries[i].first) : encodedLine(files, entries[i].first);
                if (made[t][i].empty() || made[t][i] == entries[i].second)
                    made[t][i] = std::move(got); // the first wrong result is kept
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < threadCount; ++t) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(made[t][i], entries[i].second) << "thread " << t << ": " << entries[i].first;
    }
}

} // namespace
} // namespace sonbit
