// sonbit-pack run as a build runs it: its files, their lengths and places,
// the manifest and dependency file, its failures and exit statuses.
#include "pack/pack_run.h"
#include "platform.h"
#include "run_tool.h"
#include "sha256.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

// 3000 frames of 8-bit mono that no two settings convert alike, at 8000 Hz.
Bytes tone()
{
    Bytes frames;
    for (int i = 0; i < 3000; ++i)
        frames.push_back(static_cast<std::uint8_t>(128 + 100 * ((i / 40) % 2 == 0 ? 1 : -1) + (i * 7) % 13));
    Bytes wav = test::mono8(frames);
    test::writeLe32Into(wav, 24, 8000);
    return wav;
}

// The stream the library makes for wav at pitch and offset.
std::string streamOf(const Bytes& wav, std::int32_t pitch, std::int32_t offset)
{
    const sonbit_settings settings{pitch, offset, nullptr};
    sonbit_buffer stream{};
    EXPECT_EQ(sonbit_convert_to_buffer(wav.data(), wav.size(), &settings, &stream, nullptr), SONBIT_CONVERTED);
    std::string bytes(reinterpret_cast<const char*>(stream.data), stream.size);
    sonbit_buffer_free(&stream);
    return bytes;
}

class PackRun : public testing::Test {
protected:
    void SetUp() override
    {
        test::writeFile(dir / "tone.wav", wav);
        Bytes other = tone();
        other[60] ^= 0xFF;
        test::writeFile(dir / "kick-drum.wav", other);
    }
    test::RunResult run(const std::vector<std::string>& args, const test::RunOptions& options = {})
    {
        return test::runTool(exe, dir.path(), args, options);
    }
    std::string file(const std::string& name) { return test::readFile(dir / name); }

    const std::string exe = test::hostPath(SONBIT_PACK_EXE);
    test::TempDir dir;
    const Bytes wav = tone();
};

TEST(Pack, LengthsAndLabels)
{
    struct Length {
        std::uint64_t size, unit, extra, padded;
    };
    for (const Length& c : std::vector<Length>{{0, 16, 1, 1},
                                               {1, 16, 1, 1},
                                               {2, 16, 1, 17},
                                               {17, 16, 1, 17},
                                               {18, 16, 1, 33},
                                               {5, 0, 0, 5},
                                               {64, 64, 0, 64}})
        EXPECT_EQ(paddedLength(c.size, PackLayout{c.unit, c.extra, 0, 1}), c.padded) << c.size << " " << c.unit;
    struct Label {
        const char* path;
        const char* label;
    };
    for (const Label& c : std::vector<Label>{{"drums/kick.wav", "kick"},
                                             {"C:\\\\sfx\\\\hit 2.WAV", "hit_2"},
                                             {"bass-line.v2.wav", "bass_line_v2"},
                                             {"9lives.wav", ""},
                                             {"caf\xC3\xA9.wav", ""},
                                             {".wav", "_wav"}})
        EXPECT_EQ(labelOf(c.path), c.label) << c.path;
}

TEST_F(PackRun, StreamsArePaddedSplitAndPlaced)
{
    const std::string whole = streamOf(wav, 150, -2); // 250 bytes
    ASSERT_EQ(whole.size(), 250u);
    const auto r = run({"-p", "150", "--offset", "-2", "-o", "out", "--length-unit", "16", "--length-extra", "1",
                        "--max-bytes", "100", "--blob", "all.bin", "--align", "64", "--json", "all.json", "tone.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Parts of 100, 100 and 50 bytes, each padded to 16k + 1 with the idle
    // pattern, which continues where the part ended.
    std::string joined;
    std::uint64_t at = 0;
    const std::string json = file("all.json");
    std::int32_t index = SONBIT_START_INDEX;
    for (const auto& [name, raw, padded] : {std::tuple{"tone_0", 100, 113}, {"tone_1", 100, 113}, {"tone_2", 50, 65}}) {
        const std::string part = file(std::string("out/") + name + ".pcm");
        // Each part ends where its bytes take the index (the last from the
        // encoder, the others read from the stream).
        index = sonbit_stream_index_from(reinterpret_cast<const std::uint8_t*>(part.data()),
                                         static_cast<std::size_t>(raw), index);
        const std::size_t entry = json.find(std::string("\"name\": \"") + name + "\"");
        ASSERT_NE(entry, std::string::npos) << name;
        const std::string final = "\"finalIndex\": " + std::to_string(index) + ",";
        EXPECT_EQ(json.compare(json.find("\"finalIndex\": ", entry), final.size(), final), 0) << name;
        ASSERT_EQ(part.size(), static_cast<std::size_t>(padded)) << name;
        EXPECT_EQ(part.substr(static_cast<std::size_t>(raw)),
                  std::string(static_cast<std::size_t>(padded - raw), static_cast<char>(idleByte)));
        joined += part.substr(0, static_cast<std::size_t>(raw));
        // In the blob at the next multiple of 64, the gap idle too.
        const std::string blob = file("all.bin");
        at = (at + 63) / 64 * 64;
        EXPECT_EQ(blob.substr(static_cast<std::size_t>(at), part.size()), part) << name;
        at += part.size();
    }
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(file("all.bin").size(), 256u + 65u);
    EXPECT_NE(json.find("\"name\": \"tone_1\", \"source\": \"tone.wav\", \"part\": 1, \"parts\": 3"),
              std::string::npos);
    EXPECT_NE(
        json.find("\"pitch\": 150, \"outputRate\": 5333.333, \"offset\": -2, \"bytes\": 100, \"paddedBytes\": 113"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"blobOffset\": 128"), std::string::npos);
    EXPECT_NE(json.find("\"sha256\": \"" + sha256(file("out/tone_2.pcm")) + "\""), std::string::npos);
}

TEST_F(PackRun, SettingsFromTheCommandLineAndAListFile)
{
    // --rate sets the nearest PITCH: 8000 Hz to 6000 Hz is 133.
    auto r = run({"--rate=6000", "tone.wav", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("tone.pcm"), streamOf(wav, 133, 0));

    // A list file: its own settings per sample, comments, quoted names, paths
    // from its folder; the command line's settings for what it leaves out.
    test::makeFolder(dir / "sfx");
    test::writeFile(dir / "sfx/a b.wav", wav);
    test::writeFile(dir / "sfx/list.txt", std::string("# the game's samples\n"
                                                      "\"a b.wav\" pitch=200 name=ab  # two frames a sample\n"
                                                      "\n"
                                                      "../tone.wav offset=-5\n"));
    r = run({"--pitch", "50", "--list", "sfx/list.txt", "-o", "out", "--depfile", "out/deps.d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("out/ab.pcm"), streamOf(wav, 200, 0));
    EXPECT_EQ(file("out/tone.pcm"), streamOf(wav, 50, -5));
    EXPECT_EQ(file("out/deps.d"), "out/ab.pcm out/tone.pcm: sfx/a\\ b.wav sfx/../tone.wav sfx/list.txt\n");

    // The same bytes whatever the number of jobs.
    for (const char* jobs : {"1", "4"}) {
        r = run({"-j", jobs, "tone.wav", "kick-drum.wav", "-o", std::string("jobs") + jobs, "--json", "m.json"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(file("jobs1/kick_drum.pcm"), file("jobs4/kick_drum.pcm"));
    EXPECT_EQ(file("jobs1/tone.pcm"), streamOf(wav, 100, 0));
}

// The stream sonbit_encode makes for wav with an encoding changed by set.
template <typename Set> std::string encodedOf(const Bytes& wav, Set set)
{
    sonbit_encoding encoding;
    sonbit_encoding_init(&encoding);
    set(encoding);
    sonbit_buffer stream{};
    EXPECT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &stream, nullptr, nullptr), SONBIT_CONVERTED);
    std::string bytes(reinterpret_cast<const char*>(stream.data), stream.size);
    sonbit_buffer_free(&stream);
    return bytes;
}

TEST_F(PackRun, EncodingsFromTheCommandLineAndAListFile)
{
    // The command line's encoding for every file, a list line's own for its
    // sample; the manifest says what each did.
    test::writeFile(dir / "list.txt", std::string("tone.wav encoder=greedy gain=-6 end-index=30 trim=yes\n"
                                                  "kick-drum.wav start-index=20 loop=yes\n"));
    const auto r = run({"--encoder", "optimal", "--gain=auto", "-l", "list.txt", "-o", "out", "--json", "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("out/tone.pcm"), encodedOf(wav, [](sonbit_encoding& e) {
                  e.gain_db = -6;
                  e.end_index = 30;
                  e.trim = 1;
              }));
    Bytes other = tone();
    other[60] ^= 0xFF;
    EXPECT_EQ(file("out/kick_drum.pcm"), encodedOf(other, [](sonbit_encoding& e) {
                  e.encoder = SONBIT_ENCODER_OPTIMAL;
                  e.gain_auto = 1;
                  e.start_index = 20;
                  e.loop = 1;
              }));
    const std::string manifest = file("m.json");
    for (const char* field :
         {"\"encoder\": \"greedy\", \"gainAuto\": false, \"gainDb\": -6.00",
          "\"endIndex\": 30, \"loop\": false, \"trim\": true", "\"finalIndex\": 30, \"encoder\"",
          "\"finalIndex\": 20, \"encoder\": \"optimal\"", "\"startIndex\": 20, \"endIndex\": null, \"loop\": true"})
        EXPECT_NE(manifest.find(field), std::string::npos) << field << "\n" << manifest;
    // Without an encoding option: sonbit's bytes, and their measure.
    ASSERT_EQ(run({"tone.wav", "-q", "--json", "plain.json"}).status, 0);
    EXPECT_EQ(file("tone.pcm"), streamOf(wav, 100, 0));
    EXPECT_NE(file("plain.json").find("\"encoder\": \"greedy\", \"gainAuto\": false, \"gainDb\": 0.00, \"quality\": "),
              std::string::npos);
}

TEST_F(PackRun, TheOutputHeardAndTheCentreFromTheCommandLineAndAListFile)
{
    // The chip's output for every file, the centre for one; each stream is
    // the library's for that hearing, and the manifest says what was heard.
    test::writeFile(dir / "list.txt", std::string("tone.wav centre=yes\n"
                                                  "kick-drum.wav output=linear\n"));
    const auto r = run({"--encoder", "optimal", "--gain", "-3", "--output", "chip", "-l", "list.txt", "-o", "out",
                        "--json", "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto heardOf = [](const Bytes& source, std::int32_t output, bool centre) {
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        encoding.gain_db = -3;
        sonbit_hearing hearing;
        sonbit_hearing_init(&hearing);
        hearing.output = output;
        hearing.centre = centre ? 1 : 0;
        sonbit_buffer stream{};
        EXPECT_EQ(sonbit_encode_heard(source.data(), source.size(), &encoding, &hearing, &stream, nullptr, nullptr),
                  SONBIT_CONVERTED);
        std::string bytes(reinterpret_cast<const char*>(stream.data), stream.size);
        sonbit_buffer_free(&stream);
        return std::pair{bytes, hearing.source_middle};
    };
    const auto [chipCentred, middle] = heardOf(wav, SONBIT_OUTPUT_CHIP, true);
    EXPECT_EQ(file("out/tone.pcm"), chipCentred);
    EXPECT_NE(chipCentred, heardOf(wav, SONBIT_OUTPUT_LINEAR, false).first);
    Bytes other = tone();
    other[60] ^= 0xFF;
    EXPECT_EQ(file("out/kick_drum.pcm"), heardOf(other, SONBIT_OUTPUT_LINEAR, false).first);
    const std::string manifest = file("m.json");
    for (const std::string& field :
         {"\"output\": \"chip\", \"centre\": true, \"sourceMiddle\": " + std::to_string(middle) + ",",
          std::string("\"output\": \"linear\", \"centre\": false,")})
        EXPECT_NE(manifest.find(field), std::string::npos) << field << "\n" << manifest;
    // A word that is no output is the user's error, before anything runs.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--output", "loud", "tone.wav"}, {"--centre=maybe", "tone.wav"}}) {
        const auto refused = run(args);
        EXPECT_EQ(refused.status, 2) << refused.err;
    }
    EXPECT_NE(run({"--output", "loud", "tone.wav"}).err.find("--output takes linear or chip, not 'loud'"),
              std::string::npos);
}

TEST_F(PackRun, ARefusedFileConvertsFromItsCopy)
{
    // Float samples and a chosen channel: the bytes of sonbit on the 16-bit
    // copy that the prepare step makes.
    Bytes floats = test::canonicalWav(2, 32, Bytes(std::size_t{8} * 500, 0));
    floats[20] = 3;
    for (std::size_t i = 0; i < 1000; ++i) {
        const float value = static_cast<float>(i % 50) / 60.0f - 0.4f;
        std::memcpy(&floats[44 + 4 * i], &value, 4);
    }
    test::writeFile(dir / "float.wav", floats);
    for (const auto& [channel, index] : {std::pair{"1", 0}, {"2", 1}, {"mix", -1}}) {
        const auto r = run({"--channel", channel, "float.wav", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        sonbit_buffer copy{};
        ASSERT_EQ(sonbit_prepare(floats.data(), floats.size(), index, 0, &copy, nullptr), SONBIT_CONVERTED);
        EXPECT_EQ(file("float.pcm"), streamOf(Bytes(copy.data, copy.data + copy.size), 100, 0)) << channel;
        sonbit_buffer_free(&copy);
    }
}

TEST_F(PackRun, NamesThatWouldBreakTheBuildAreRefusedBeforeAnythingIsWritten)
{
    // Each becomes a label of the include and an identifier of the header:
    // a word ca65 or C keeps, or a symbol the run makes, is a usage error.
    struct Case {
        std::vector<std::string> files;
        std::string line;
    };
    const Case cases[] = {
        {{"lda.wav"}, "lda.wav: its name lda is a word ca65 keeps (an instruction or a register)"},
        {{"A.wav"}, "A.wav: its name A is a word ca65 keeps (an instruction or a register)"},
        {{"x.wav"}, "x.wav: its name x is a word ca65 keeps (an instruction or a register)"},
        {{"and.wav"}, "and.wav: its name and is a word ca65 keeps (an instruction or a register)"},
        {{"int.wav"}, "int.wav: its name int is a keyword of C or C++"},
        {{"return.wav"}, "return.wav: its name return is a keyword of C or C++"},
        {{"fastcall.wav"}, "fastcall.wav: its name fastcall is a keyword of C or C++"},
        {{"__AX__.wav"}, "__AX__.wav: its name __AX__ is a name C keeps for its compiler (__ first)"},
        {{"sonbit_samples.wav"},
         "sonbit_samples.wav: its name sonbit_samples is a symbol the include or the header "
         "defines"},
    };
    for (const Case& c : cases) {
        for (const std::string& name : c.files)
            test::writeFile(dir / name, wav);
        std::vector<std::string> args{"-o", "out", "--asm", "s.inc", "--c-header", "s.h"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const auto r = run(args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, "sonbit-pack: " + c.line +
                             "; give another with name= in a list file\nTry 'sonbit-pack "
                             "--help'.\n");
        EXPECT_FALSE(test::fileExists(dir / "out"));
        EXPECT_FALSE(test::fileExists(dir / "s.inc"));
    }
    // A name that is a symbol of another's: kick_LEN beside kick, and a
    // part's symbol (kick_0's kick_0_LEN) too.
    test::writeFile(dir / "kick.wav", wav);
    test::writeFile(dir / "kick_LEN.wav", wav);
    test::writeFile(dir / "kick_RATE_INDEX.wav", wav);
    for (const char* other : {"kick_LEN.wav", "kick_RATE_INDEX.wav"}) {
        const auto r = run({"-o", "out", "--asm", "s.inc", "kick.wav", other});
        const std::string name = std::string(other).substr(0, std::string(other).size() - 4);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "sonbit-pack: " + std::string(other) + ": the name " + name +
                             " is a symbol that kick (kick.wav) makes; give another with name= in a list file\n"
                             "Try 'sonbit-pack --help'.\n");
        EXPECT_FALSE(test::fileExists(dir / "out"));
        EXPECT_FALSE(test::fileExists(dir / "s.inc"));
    }
    // Streams alone name no label: such names are files like any other.
    const auto r = run({"-q", "-o", "plain", "int.wav", "kick.wav", "kick_LEN.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("plain/int.pcm"), streamOf(wav, 100, 0));
    EXPECT_EQ(file("plain/kick_LEN.pcm"), streamOf(wav, 100, 0));
}

TEST_F(PackRun, PathsKeepTheSeparatorTheUserTyped)
{
    // On Windows a folder typed with backslashes goes on with them in what
    // is printed and in the manifest, and the depfile has slashes, as make
    // and Ninja read there; elsewhere a backslash is a name's own character.
    const auto r = run({"-v", "-o", "build out\\pcm", "--json", "m.json", "--depfile", "d.d", "tone.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
#ifdef _WIN32
    const std::string stream = "build out\\pcm\\tone.pcm", json = "build out\\\\pcm\\\\tone.pcm",
                      rule = "build\\ out/pcm/tone.pcm";
#else
    const std::string stream = "build out\\pcm/tone.pcm", json = "build out\\\\pcm/tone.pcm",
                      rule = "build\\ out\\\\pcm/tone.pcm";
#endif
    EXPECT_EQ(r.out.rfind(stream + ": tone.wav, pitch 100", 0), 0u) << r.out;
    EXPECT_NE(file("m.json").find("\"file\": \"" + json + "\""), std::string::npos) << file("m.json");
    EXPECT_EQ(file("d.d").rfind(rule + " m.json: tone.wav", 0), 0u) << file("d.d");
    EXPECT_EQ(file(stream), streamOf(wav, 100, 0));
}

TEST_F(PackRun, FailuresAndUsage)
{
    // An input that cannot be read fails alone; the others are written.
    auto r = run({"missing.wav", "tone.wav", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: missing.wav: No such file or directory\n");
    EXPECT_EQ(file("out/tone.pcm"), streamOf(wav, 100, 0));
    test::writeFile(dir / "text.wav", std::string("This is not a sound at all, but a text file of some length."));
    r = run({"text.wav", "-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: text.wav: THIS IS NOT A .WAV FILE! bytes 0-3 are \"This\", not \"RIFF\": no "
                     "RIFF/WAVE file; the copy: not a RIFF/WAVE file\n");

    // Usage errors: status 2, one line and a hint, nothing written.
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    test::makeFolder(dir / "b");
    test::writeFile(dir / "b/tone.wav", wav);
    const Case cases[] = {
        {{}, "no WAV_FILE given"},
        {{"--frobnicate", "tone.wav"}, "no option '--frobnicate'"},
        {{"--pitch"}, "option '--pitch' needs a value"},
        {{"--pitch", "fast", "tone.wav"}, "--pitch takes a whole number from 1 to 2147483647, not 'fast'"},
        {{"--quiet=yes", "tone.wav"}, "option '--quiet' takes no value"},
        {{"--length-extra", "1", "tone.wav"}, "--length-extra needs --length-unit"},
        {{"tone.wav", "b/tone.wav", "-o", "clash"}, "b/tone.wav: the name tone is tone.wav's already"},
        {{"9.wav"},
         "9.wav: its name is no label (letters, digits, _, -, spaces and dots, not first a digit); give "
         "one with name= in a list file"},
        {{"--channel", "0", "tone.wav"}, "--channel takes a whole number from 1 to 65535, not '0'"},
        {{"--encoder", "best", "tone.wav"}, "--encoder takes greedy or optimal, not 'best'"},
        {{"--gain", "-70", "tone.wav"}, "--gain takes a gain in dB from -60 to 60, or auto, not '-70'"},
        {{"--end-index", "33", "tone.wav"},
         "tone.wav: a stream of whole bytes from index 32 ends on an index of the same parity: end on 32 or 34, or "
         "start from 33"},
        {{"--offset", "x12G", "tone.wav"},
         "--offset takes a whole number from -2147483648 to 2147483647, decimal or x and hexadecimal digits (-300, "
         "x12C, -x12C), not 'x12G'"},
        {{"--offset", "2147483648", "tone.wav"},
         "--offset takes a whole number from -2147483648 to 2147483647, decimal or x and hexadecimal digits (-300, "
         "x12C, -x12C), not '2147483648'"},
        {{"--pitch", "100", "--rate", "8000", "tone.wav"},
         "--rate: a pitch and a rate are both given; give one of them"},
        {{"-l", "both.txt"}, "both.txt:1: rate: a pitch and a rate are both given; give one of them"},
        {{"-l", "tone.wav"}, "tone.wav: is a WAV file, not a list file (give it as a WAV_FILE)"},
        // Paths an output's text cannot hold.
        {{"--depfile", "d.d", "in\nside/tone.wav"},
         "'in\nside/tone.wav' holds a line end or a control character, which the depfile's make rule cannot hold: "
         "rename it"},
        {{"--asm", "s.inc", "--asm-incbin", "-o", "q\"\n.byte 1", "tone.wav"},
         "--output-dir 'q\"\n.byte 1' holds a quote or a control character, which the include's .incbin \"...\" "
         "cannot hold: give another folder"},
        {{"--c-header", "x\".h", "--c-source", "x.c", "tone.wav"},
         "--c-header 'x\".h': its name holds a quote or a control character, which the C source's #include "
         "\"...\" cannot hold: give another name"},
        // Known only once the file is read: 8 samples from 32 cannot reach index 0.
        {{"-p", "40000", "--end-index", "0", "tone.wav"},
         "tone.wav: end index: no stream of 8 samples from index 32 ends on index 0"},
    };
    test::writeFile(dir / "both.txt", std::string("tone.wav pitch=100 rate=8000\n"));
    for (const Case& c : cases) {
        r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, "sonbit-pack: " + c.line + "\nTry 'sonbit-pack --help'.\n");
    }
    EXPECT_FALSE(test::fileExists(dir / "clash"));
    // sonbit's OFFSET notation.
    for (const auto& [text, offset] : std::vector<std::pair<std::string, std::int32_t>>{
             {"x12C", 300}, {"-x12C", -300}, {"+300", 300}, {"-2147483648", INT32_MIN}}) {
        r = run({"--offset", text, "tone.wav"});
        EXPECT_EQ(r.status, 0) << text << r.err;
        EXPECT_EQ(file("tone.pcm"), streamOf(wav, 100, offset)) << text;
    }
    // In a list file, a setting the file cannot take is that file's failure.
    test::writeFile(dir / "mixed.txt", std::string("tone.wav end-index=33\nkick-drum.wav\n"));
    r = run({"-l", "mixed.txt", "-o", "listed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: tone.wav: a stream of whole bytes from index 32 ends on an index of the same "
                     "parity: end on 32 or 34, or start from 33\n");
    EXPECT_TRUE(test::fileExists(dir / "listed/kick_drum.pcm"));
    // "--" ends the options: a file may start with "-".
    test::writeFile(dir / "-x.wav", wav);
    r = run({"--", "-x.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("_x.pcm"), streamOf(wav, 100, 0));
    r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: sonbit-pack [OPTIONS] WAV_FILE..."), std::string::npos);
    r = run({"--version"});
    EXPECT_EQ(r.out, "sonbit-pack 1.2.0\n");
}

TEST_F(PackRun, NoOutputGoesOverAWavFileOrAnInput)
{
    // Each case: the run, the output that is refused and why. The WAV files
    // and inputs stay as they were, and no shared output is written.
    test::writeFile(dir / "victim.wav", wav);
    test::writeFile(dir / "x.pcm", wav); // a WAV file under a stream's name
    test::writeFile(dir / "list.txt", std::string("tone.wav\n"));
    test::makeFolder(dir / "wavs");
    test::writeFile(dir / "wavs/tone.pcm", wav);
    struct Case {
        std::vector<std::string> args;
        std::string output, why;
    };
    const std::string wavFile = "is a WAV file; not overwritten";
    const std::string input = "is an input of this run; not overwritten";
    const Case cases[] = {
        {{"tone.wav", "--blob", "victim.wav", "--json", "m.json"}, "victim.wav", wavFile},
        {{"tone.wav", "--asm", "victim.wav"}, "victim.wav", wavFile},
        {{"tone.wav", "--c-header", "tone.wav"}, "tone.wav", input},
        {{"-l", "list.txt", "--depfile", "list.txt", "--blob", "b.bin"}, "list.txt", input},
        {{"x.pcm", "--blob", "b.bin"}, "x.pcm", input},
        {{"tone.wav", "-o", "wavs", "--json", "m.json"}, "wavs/tone.pcm", wavFile},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_NE(r.err.find("sonbit-pack: " + c.output + ": " + c.why + "\n"), std::string::npos) << r.err;
        EXPECT_FALSE(test::fileExists(dir / "m.json")) << c.output;
        EXPECT_FALSE(test::fileExists(dir / "b.bin")) << c.output;
    }
    EXPECT_EQ(file("victim.wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(file("tone.wav"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(file("x.pcm"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(file("wavs/tone.pcm"), std::string(wav.begin(), wav.end()));
    EXPECT_EQ(file("list.txt"), "tone.wav\n");
    // The other samples' streams are still written.
    const auto r = run({"tone.wav", "kick-drum.wav", "-o", "wavs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(test::fileExists(dir / "wavs/kick_drum.pcm"));
}

TEST_F(PackRun, StaleTemporaryFilesAreNoObstacle)
{
    // What a killed run left, of the names runs used before and use now.
    test::writeFile(dir / ".sonbit-pack.tmp", std::string("stale"));
    for (int i = 1; i < 100; ++i)
        test::writeFile(dir / (".sonbit-pack-" + std::to_string(i) + ".tmp"), std::string("stale"));
    const auto r = run({"tone.wav", "--json", "m.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("tone.pcm"), streamOf(wav, 100, 0));
    EXPECT_TRUE(test::fileExists(dir / "m.json"));
}

TEST_F(PackRun, ListFilesAndInputsOverTheLimitsAreRefusedUnread)
{
    // A list file of more than 16 MiB, and (where the system has one) a
    // device that never ends.
    test::writeFile(dir / "big.txt", std::string((16u << 20) + 1, ' '));
    std::vector<std::string> lists{"big.txt"};
#ifndef _WIN32
    lists.push_back("/dev/zero");
#endif
    for (const std::string& list : lists) {
        const auto r = run({"-l", list});
        EXPECT_EQ(r.status, 2) << list;
        EXPECT_EQ(r.err, "sonbit-pack: " + list +
                             ": a list file of more than 16 MiB; not read\nTry 'sonbit-pack "
                             "--help'.\n");
    }
    // A WAV file of 2^31 bytes (sparse) is refused before it is read: in a
    // run held to 512 MiB of memory (where limits hold, and not under the
    // sanitizers, which reserve far more for themselves).
    test::writeFile(dir / "huge.wav", wav);
    test::resizeFile(dir / "huge.wav", std::uint64_t{1} << 31);
    test::RunOptions limited;
#ifndef SONBIT_SANITIZED
    if (test::memoryLimitsHold())
        limited.addressLimit = std::uint64_t{512} << 20;
#endif
    const auto r = run({"huge.wav"}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: huge.wav: FILE READ ERROR! a file of 2^31 - 1 bytes or more; not read\n");
}

TEST_F(PackRun, AnInputRewrittenDuringTheRunIsRefusedOrWhole)
{
    // Another writer turns a 4 MB file from one version into the other and
    // back, in place, while runs read it. The versions differ in one page,
    // written at once, so that every state the file passes through is one of
    // them: each stream is one version's, or the run says the file changed.
    // (A snapshot of a file caught half rewritten by a writer that paused is
    // what the file held: no version, and no tool can tell.)
    Bytes frames(4u << 20);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::uint8_t>(i * 7 + i / 300);
    const Bytes first = test::mono8(frames);
    constexpr std::size_t page = 4096, at = 1u << 20;
    const Bytes firstPage(first.begin() + at, first.begin() + at + page);
    Bytes secondPage = firstPage;
    for (std::uint8_t& b : secondPage)
        b = static_cast<std::uint8_t>(255 - b);
    Bytes second = first;
    std::copy(secondPage.begin(), secondPage.end(), second.begin() + at);
    const std::string streams[] = {streamOf(first, 100, 0), streamOf(second, 100, 0)};
    test::writeFile(dir / "moving.wav", first);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::size_t round = 0; !done; ++round) {
            test::overwriteAt(dir / "moving.wav", at, round % 2 == 0 ? secondPage : firstPage);
            if (round % 64 == 63)
                std::this_thread::sleep_for(std::chrono::milliseconds(2)); // now and then a quiet read
        }
    });
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        const auto r = run({"moving.wav", "-q"});
        if (r.status == 1) {
            EXPECT_EQ(r.err, "sonbit-pack: moving.wav: the file changed while it was read\n");
            ++refused;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string made = file("moving.pcm");
        EXPECT_TRUE(made == streams[0] || made == streams[1]) << "a stream of neither version, run " << i;
    }
    done = true;
    writer.join();
    // How many runs notice depends on how the threads fall: none is asked
    // for here (a reader that never notices is caught below, where the
    // writer and the reader meet at known points).
    std::printf("%d of 12 runs refused the moving file\n", refused);
}

TEST_F(PackRun, AReadThatAWriteCameBetweenIsSeen)
{
    // The reader takes its stamp, reads half, the writer rewrites a page and
    // the file's time moves, the reader reads the rest: the stamps differ,
    // which is what makes a run say the file changed while it was read.
    test::writeFile(dir / "moving.wav", wav);
    std::FILE* reader = openFile((dir / "moving.wav").c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    FileStamp before, after;
    ASSERT_TRUE(stampOf(reader, before));
    std::vector<char> half(wav.size() / 2);
    ASSERT_EQ(std::fread(half.data(), 1, half.size(), reader), half.size());
    test::overwriteAt(dir / "moving.wav", 100, Bytes(16, 0x55));
    const auto path = std::filesystem::path(dir / "moving.wav");
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
    std::vector<char> rest(wav.size());
    (void)std::fread(rest.data(), 1, rest.size(), reader);
    ASSERT_TRUE(stampOf(reader, after));
    std::fclose(reader);
    EXPECT_FALSE(after == before);
    // Untouched, the stamps agree.
    reader = openFile((dir / "moving.wav").c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(stampOf(reader, before));
    (void)std::fread(rest.data(), 1, rest.size(), reader);
    ASSERT_TRUE(stampOf(reader, after));
    std::fclose(reader);
    EXPECT_TRUE(after == before);
}

TEST_F(PackRun, ALargeFileAtRestConvertsFromItsMappingAndIsReadAgainIfItMoves)
{
    // A file this large, unchanged for over a second, is mapped where the
    // system maps files. Its streams are the file's; a page rewritten in
    // place while the optimal search runs (a second and more) is seen once
    // the sample is made, and the file is read again: the stream is the new
    // version's, never the old one's mixed in. Where nothing is mapped
    // (Windows), the read copy holds the old version whole.
    Bytes frames(8u << 20);
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::uint8_t>(128 + ((i / 37) % 2 == 0 ? 90 : -90) + static_cast<int>((i * 11) % 17));
    const Bytes first = test::mono8(frames);
    Bytes second = first;
    constexpr std::size_t at = 1u << 20, page = 4096;
    for (std::size_t i = at; i < at + page; ++i)
        second[i] = static_cast<std::uint8_t>(255 - second[i]);
    const auto optimal = [](const Bytes& wav) {
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        sonbit_buffer stream{};
        EXPECT_EQ(sonbit_encode(wav.data(), wav.size(), &encoding, &stream, nullptr, nullptr), SONBIT_CONVERTED);
        std::string bytes(reinterpret_cast<const char*>(stream.data), stream.size);
        sonbit_buffer_free(&stream);
        return bytes;
    };
    test::writeFile(dir / "long.wav", first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // at rest
    const auto r = run({"long.wav", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("long.pcm"), streamOf(first, 100, 0));

    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    test::RunResult moved;
    // The optimal search takes a second natively and far longer under the
    // sanitizers and emulators: no time limit of the usual kind.
    test::RunOptions patient;
    patient.timeoutSeconds = 900;
    std::thread packing([&] { moved = run({"long.wav", "-q", "--encoder", "optimal", "-o", "optimal"}, patient); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    test::overwriteAt(dir / "long.wav", at, Bytes(second.begin() + at, second.begin() + at + page));
    packing.join();
    ASSERT_EQ(moved.status, 0) << moved.err;
    const std::string made = file("optimal/long.pcm");
#ifdef _WIN32
    EXPECT_TRUE(made == optimal(first) || made == optimal(second)) << "a stream of neither version";
#else
    EXPECT_TRUE(made == optimal(second)) << (made == optimal(first) ? "the old version's stream" : "neither version's");
#endif
}

#ifndef _WIN32
TEST_F(PackRun, ADanglingLinkStaysAndItsTargetIsMade)
{
    test::makeFolder(dir / "real");
    ASSERT_EQ(symlink("real/made.pcm", (dir / "tone.pcm").c_str()), 0);
    const auto r = run({"tone.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat info {};
    ASSERT_EQ(lstat((dir / "tone.pcm").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(file("real/made.pcm"), streamOf(wav, 100, 0));
    // A stream's link to its own input, and to another WAV file.
    ASSERT_EQ(symlink("kick-drum.wav", (dir / "kick_drum.pcm").c_str()), 0);
    auto linked = run({"kick-drum.wav"});
    EXPECT_EQ(linked.status, 1);
    EXPECT_EQ(linked.err, "sonbit-pack: kick_drum.pcm: is an input of this run; not overwritten\n");
    ASSERT_EQ(unlink((dir / "tone.pcm").c_str()), 0);
    ASSERT_EQ(symlink("kick-drum.wav", (dir / "tone.pcm").c_str()), 0);
    linked = run({"tone.wav"});
    EXPECT_EQ(linked.err, "sonbit-pack: tone.pcm: is a WAV file; not overwritten\n");
    EXPECT_EQ(file("tone.wav"), std::string(wav.begin(), wav.end()));
}

TEST_F(PackRun, NothingIsHalfWritten)
{
    // Writes fail past 100 bytes: the stream of 375 bytes is not left cut
    // short, nor its temporary file; an old file stays as it was.
    test::writeFile(dir / "tone.pcm", std::string("old"));
    test::RunOptions limited;
    limited.fileSizeLimit = 100;
    const auto r = run({"tone.wav"}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: tone.pcm: File too large\n");
    EXPECT_EQ(file("tone.pcm"), "old");
    EXPECT_EQ(test::listFolder(dir.path()), (std::vector<std::string>{"kick-drum.wav", "tone.pcm", "tone.wav"}));
}
#endif

TEST_F(PackRun, TheManifestSaysWhenTheGreedyStreamWasKept)
{
    // A lone click at 48 kHz, PITCH 218: the search meets it early and
    // measures below the greedy stream, which is written instead.
    Bytes samples(std::size_t{9600}, 0); // 4800 frames of 16 bits
    samples[2 * 2400 + 1] = 0x7F;
    Bytes click = test::canonicalWav(1, 16, samples);
    test::writeLe32Into(click, 24, 48000);
    test::writeFile(dir / "click.wav", click);
    auto r = run({"-q", "--pitch", "218", "--encoder", "optimal", "--json", "m.json", "-o", "optimal", "click.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(file("m.json").find("\"encoder\": \"optimal\", \"encoderUsed\": \"greedy\""), std::string::npos);
    EXPECT_EQ(file("optimal/click.pcm"), streamOf(click, 218, 0));
    // Where the search measures better, the manifest names no other encoder.
    r = run({"-q", "--encoder", "optimal", "--gain", "auto", "--json", "m.json", "-o", "tone", "tone.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("m.json").find("encoderUsed"), std::string::npos);
    EXPECT_NE(file("m.json").find("\"gainSearched\": ["), std::string::npos);
}

TEST_F(PackRun, AnUnchangedOutputIsTouchedNotRewritten)
{
    // A build run again over samples that did not change: each output keeps
    // its file and gets a new time, so that make sees it newer than its
    // inputs; one that changed is replaced.
    ASSERT_EQ(run({"-q", "-o", "out", "--blob", "out/all.bin", "tone.wav"}).status, 0);
    const std::filesystem::path stream(dir / "out/tone.pcm"); // an ASCII name
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    std::filesystem::last_write_time(stream, old);
#ifndef _WIN32
    struct stat before {};
    ASSERT_EQ(stat(stream.c_str(), &before), 0);
#endif
    ASSERT_EQ(run({"-q", "-o", "out", "--blob", "out/all.bin", "tone.wav"}).status, 0);
    EXPECT_GT(std::filesystem::last_write_time(stream), old + std::chrono::hours(24));
    EXPECT_EQ(file("out/tone.pcm"), streamOf(wav, 100, 0));
#ifndef _WIN32
    struct stat after {};
    ASSERT_EQ(stat(stream.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
#endif
    ASSERT_EQ(run({"-q", "-p", "150", "-o", "out", "tone.wav"}).status, 0);
    EXPECT_EQ(file("out/tone.pcm"), streamOf(wav, 150, 0));

    // An output of the same length that differs in any block it is read
    // in (a stream of 75000 bytes, past the first 64 KiB too) is replaced.
    Bytes levels(600000);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = static_cast<std::uint8_t>(128 + 100 * std::sin(static_cast<double>(i) / 37.0));
    const Bytes longWav = test::mono8(levels);
    test::writeFile(dir / "long.wav", longWav);
    ASSERT_EQ(run({"-q", "-o", "out", "long.wav"}).status, 0);
    const std::string longStream = streamOf(longWav, 100, 0);
    ASSERT_EQ(longStream.size(), std::size_t{75000});
    for (const std::size_t at : {std::size_t{0}, std::size_t{65536}, std::size_t{74999}}) {
        std::string changed = longStream;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        test::writeFile(dir / "out/long.pcm", Bytes(changed.begin(), changed.end()));
        ASSERT_EQ(run({"-q", "-o", "out", "long.wav"}).status, 0);
        EXPECT_EQ(file("out/long.pcm"), longStream) << "byte " << at;
    }
}

} // namespace
} // namespace sonbit
