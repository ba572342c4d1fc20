// sonbit-pack for the sound chip: the rate table, register values, the
// window and its banks, frames from..to, and a file's smpl loop split into
// an intro and a loop that join without a step.
#include "run_tool.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <sonbit/sonbit.h>

#include <cmath>
#include <string>
#include <vector>

namespace sonbit {
namespace {

using test::Bytes;

// Written out because standard C++ headers promise no M_PI.
constexpr double pi = 3.14159265358979323846;

// frames of 16-bit mono at rate: a slow wave, two notes over each other.
Bytes song(std::uint32_t frames, std::uint32_t rate)
{
    Bytes samples;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The amplitudes add up to 18000 at most, inside the 16-bit range, so the narrowing below
        // cannot wrap. Going through int16_t first keeps the two's complement bits of negative
        // values.
        const double value = 12000 * std::sin(2 * pi * 220 * t) + 6000 * std::sin(2 * pi * 331 * t);
        test::putLe16(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value))));
    }
    Bytes wav = test::canonicalWav(1, 16, samples);
    // canonicalWav takes no rate, so the two header fields that depend on it are overwritten here:
    // the sample rate at offset 24 and the bytes per second at offset 28, which for 16-bit mono
    // are twice the rate.
    test::writeLe32Into(wav, 24, rate);
    test::writeLe32Into(wav, 28, rate * 2);
    return wav;
}

// wav with a smpl chunk of one loop, frames start to last (played), after
// its data, as samplers write it; loops 0 gives a chunk with no loop.
Bytes withLoop(Bytes wav, std::uint32_t start, std::uint32_t last, std::uint32_t loops = 1)
{
    // The body is nine 32-bit fields (the seven below, the loop count and the sampler data size),
    // 36 bytes, and six more of 4 bytes for each loop, 24. One loop gives 60.
    test::putChunk(wav, "smpl", 36 + 24 * loops);
    for (int field = 0; field < 7; ++field)
        test::putLe32(wav, field == 2 ? 22675 : 0); // maker, product, period, ...
    test::putLe32(wav, loops);
    test::putLe32(wav, 0); // sampler data
    for (std::uint32_t l = 0; l < loops; ++l) {
        for (const std::uint32_t value : {0u, 0u, start, last, 0u, 0u}) // id, type, start, end, fraction, count
            test::putLe32(wav, value);
    }
    // The RIFF size counts what follows its own 8-byte header, so it has to be written again once
    // the chunk has made the file longer.
    test::writeLe32Into(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
    return wav;
}

// The size is given explicitly because the bytes may hold zeros, at which a plain C string would
// end. The string is a copy and stays valid after the buffer is freed.
std::string text(const sonbit_buffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

// The expected rates come from the same division of clock by period, so they are compared exactly.
// The first row is ntsc (table 0), the second pal (table 1), and a longer period means a lower
// rate.
TEST(Hardware, TheRateTableIsClockOverPeriod)
{
    const double clocks[2] = {1789773.0, 1662607.0};
    const int periods[2][16] = {{428, 380, 340, 320, 286, 254, 226, 214, 190, 160, 142, 128, 106, 84, 72, 54},
                                {398, 354, 316, 298, 276, 236, 210, 198, 176, 148, 132, 118, 98, 78, 66, 50}};
    for (int table = 0; table < 2; ++table) {
        for (int index = 0; index < 16; ++index)
            EXPECT_EQ(sonbit_table_rate(table, index), clocks[table] / periods[table][index]) << table << index;
    }
    EXPECT_NEAR(sonbit_table_rate(SONBIT_RATE_NTSC, 15), 33143.9, 0.05);
    // A table or index out of range gives the rate 0, and an unknown table has a null name; index
    // 16 is one past the last entry and -1 one before the first.
    EXPECT_EQ(sonbit_table_rate(2, 0), 0);
    EXPECT_EQ(sonbit_table_rate(0, 16), 0);
    EXPECT_EQ(sonbit_table_rate(0, -1), 0);
    EXPECT_STREQ(sonbit_rate_table_name(SONBIT_RATE_PAL), "pal");
    EXPECT_EQ(sonbit_rate_table_name(2), nullptr);
}

// A rate is either an entry by name or a number in Hz. named tells the two apart, since a number
// close to an entry gets that entry's table and index too but keeps its own hz.
TEST(Hardware, RatesAsUsersWriteThem)
{
    // table and index are -1 for an accepted rate that matches no entry. For refused texts the
    // last four fields are fillers that the loop never compares.
    struct Case {
        const char* text;
        sonbit_outcome outcome;
        double hz;
        std::int32_t table, index, named;
    };
    // 33143.9 and 33144 both lie within 0.1% of ntsc:15, which is 1789773 / 54 = 33143.94 Hz.
    // 22050 is more than 3% from its nearest entry, pal:14 at 21315.5 Hz. The last text is one
    // above the limit of 1e8 that the loop passes.
    const Case cases[] = {
        {"ntsc:15", SONBIT_CONVERTED, 1789773.0 / 54, 0, 15, 1},
        {"pal:0", SONBIT_CONVERTED, 1662607.0 / 398, 1, 0, 1},
        {"33143.9", SONBIT_CONVERTED, 33143.9, 0, 15, 0}, // within 0.1%: reported as the entry
        {"33144", SONBIT_CONVERTED, 33144, 0, 15, 0},
        {"22050", SONBIT_CONVERTED, 22050, -1, -1, 0}, // near none
        {"8000.5", SONBIT_CONVERTED, 8000.5, -1, -1, 0},
        {"ntsc:16", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"pal:", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"ntsc:-1", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"ntsc:015", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"1e4", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"-5", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"0", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"inf", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"nan", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"0x10", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"1.2.3", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
        {"100000001", SONBIT_BAD_ARGUMENT, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Fresh for each text, so a value left by the case before cannot make this one pass.
        sonbit_rate rate{};
        sonbit_report report{};
        ASSERT_EQ(sonbit_rate_from_text(c.text, 1e8, &rate, &report), c.outcome) << c.text;
        if (c.outcome != SONBIT_CONVERTED) {
            // A refusal has to come with a reason; its wording is not pinned here.
            EXPECT_NE(report.reason[0], '\0') << c.text;
            continue;
        }
        EXPECT_EQ(rate.hz, c.hz) << c.text;
        EXPECT_EQ(rate.table, c.table) << c.text;
        EXPECT_EQ(rate.index, c.index) << c.text;
        EXPECT_EQ(rate.named, c.named) << c.text;
    }
    // PITCH is 100 times the source rate over the wanted rate, as a whole number: 44100 / 33143.94
    // gives 133.06, so 133. A source rate of 0 gives 0, and a quotient far below 1, as 8000 over
    // 1e9, is held at PITCH 1.
    EXPECT_EQ(sonbit_pitch_for_rate(44100, 1789773.0 / 54), 133);
    EXPECT_EQ(sonbit_pitch_for_rate(8000, 6000), 133);
    EXPECT_EQ(sonbit_pitch_for_rate(0, 6000), 0);
    EXPECT_EQ(sonbit_pitch_for_rate(8000, 1e9), 1);
}

TEST(Hardware, ARegionIsThoseFramesOfTheCopy)
{
    const Bytes wav = song(3000, 8000);
    sonbit_buffer whole{}, region{};
    ASSERT_EQ(sonbit_prepare(wav.data(), wav.size(), 0, 0, &whole, nullptr), SONBIT_CONVERTED);
    ASSERT_EQ(sonbit_prepare_region(wav.data(), wav.size(), 0, 0, 100, 2100, &region, nullptr), SONBIT_CONVERTED);
    // to is exclusive: frames 100 to 2099 are 2000 frames of 2 bytes behind the 44-byte header.
    // The region's samples therefore start 200 bytes into those of the whole copy.
    ASSERT_EQ(region.size, 44u + 4000u);
    EXPECT_EQ(text(region).substr(44), text(whole).substr(44 + 200, 4000));
    sonbit_header header{};
    EXPECT_EQ(sonbit_read_header(region.data, region.size, &header, nullptr), SONBIT_CONVERTED);
    EXPECT_EQ(header.sample_rate, 8000u);
    sonbit_buffer_free(&region);
    // A to past the end stops there; no frames at all is refused.
    ASSERT_EQ(sonbit_prepare_region(wav.data(), wav.size(), 0, 0, 2990, SONBIT_TO_END, &region, nullptr),
              SONBIT_CONVERTED);
    // From 2990 to the end of 3000 frames leaves 10 frames, 20 bytes.
    EXPECT_EQ(region.size, 44u + 20u);
    sonbit_buffer_free(&region);
    // An empty range, a reversed one, and one that starts at the file's end: frames count from 0,
    // so 3000 is one past the last.
    for (const auto& [from, to] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 5}, {6, 5}, {3000, 3001}}) {
        sonbit_report report{};
        EXPECT_EQ(sonbit_prepare_region(wav.data(), wav.size(), 0, 0, from, to, &region, &report), SONBIT_BAD_ARGUMENT)
            << from << " " << to;
        // A refused call leaves no buffer behind, which is why this loop has nothing to free.
        EXPECT_EQ(region.data, nullptr);
    }
    sonbit_buffer_free(&whole);
}

TEST(Hardware, LoopsAreReadFromTheSmplChunk)
{
    const Bytes plain = song(8000, 44100);
    Bytes truncated = withLoop(plain, 100, 200);
    truncated.resize(truncated.size() - 10);
    struct Case {
        const char* what;
        Bytes wav;
        int found;
        std::uint64_t start, end;
    };
    const Case cases[] = {
        {"a loop", withLoop(plain, 2000, 5999), 1, 2000, 6000},
        {"one frame", withLoop(plain, 7999, 7999), 1, 7999, 8000},
        {"no smpl chunk", plain, 0, 0, 0},
        {"no loop in it", withLoop(plain, 0, 0, 0), 0, 0, 0},
        {"an end before the start", withLoop(plain, 300, 200), 0, 0, 0},
        {"the frame count as its last frame", withLoop(plain, 2000, 8000), 1, 2000, 8000},
        {"past the frames: declared, not found", withLoop(plain, 2000, 8001), 0, 2000, 8002},
        {"a chunk cut short", truncated, 0, 0, 0},
    };
    for (const Case& c : cases) {
        sonbit_loop loop{};
        ASSERT_EQ(sonbit_read_loop(c.wav.data(), c.wav.size(), &loop), c.found) << c.what;
        EXPECT_EQ(loop.start, c.start) << c.what;
        EXPECT_EQ(loop.end, c.end) << c.what;
    }
    // The chunk after the data changes nothing of the copy.
    sonbit_buffer a{}, b{};
    const Bytes looped = withLoop(plain, 2000, 5999);
    ASSERT_EQ(sonbit_prepare(plain.data(), plain.size(), 0, 0, &a, nullptr), SONBIT_CONVERTED);
    ASSERT_EQ(sonbit_prepare(looped.data(), looped.size(), 0, 0, &b, nullptr), SONBIT_CONVERTED);
    EXPECT_EQ(text(a), text(b));
    sonbit_buffer_free(&a);
    sonbit_buffer_free(&b);
}

// Each test gets its own fixture and so an empty temporary directory. The tool runs inside it,
// which lets arguments, list files and file() use bare names.
class PackHardware : public testing::Test {
protected:
    test::RunResult run(const std::vector<std::string>& args) { return test::runTool(exe, dir.path(), args, {}); }
    std::string file(const std::string& name) { return test::readFile(dir / name); }
    // The streams the chip's registers ask for: 64-byte places, 16n + 1 bytes.
    std::vector<std::string> registers(const std::vector<std::string>& more)
    {
        // These are the units the registers count in: an address value is a step of 64 bytes, a
        // length value n means 16n + 1 bytes. With --registers the tool insists on them, as the
        // usage cases below show. The caller's options and files come after.
        std::vector<std::string> args{"-q", "--registers",    "--align", "64", "--length-unit",
                                      "16", "--length-extra", "1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    const std::string exe = test::hostPath(SONBIT_PACK_EXE);
    test::TempDir dir;
};

TEST_F(PackHardware, RegisterValuesAndTheirUsageErrors)
{
    test::writeFile(dir / "lo.wav", song(3000, 8000));
    test::writeFile(dir / "hi.wav", song(5000, 8000));
    test::writeFile(dir / "long.wav", song(10000, 8000));
    test::writeFile(dir / "huge.wav", song(40000, 8000));
    // ntsc:0 (4181.7 Hz) is PITCH 191 for an 8000 Hz source: 3000 frames
    // are 1571 samples, 197 bytes, padded to 209 (13 x 16 + 1).
    auto r = run(registers({"--rate", "ntsc:0", "--base", "$C040", "--json", "m.json", "--asm", "s.inc", "--c-header",
                            "s.h", "lo.wav", "hi.wav"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string manifest = file("m.json");
    for (const char* field : {"\"pitch\": 191", "\"rateTable\": \"ntsc\", \"rateIndex\": 0", "\"rateAsked\": \"table\"",
                              "\"address\": 49216, \"addressRegister\": 1, \"lengthRegister\": 13, \"rateRegister\": 0",
                              "\"address\": 49472, \"addressRegister\": 5"})
        EXPECT_NE(manifest.find(field), std::string::npos) << field << "\n" << manifest;
    EXPECT_EQ(file("lo.pcm").size(), 209u);
    const std::string include = file("s.inc");
    for (const char* line :
         {"lo_ADDR = 1 ;", "lo_LENGTH = 13 ;", "lo_RATE = 0 ;", "lo_RATE_INDEX = 0 ;", "lo_PITCH = 191 ;",
          "hi_ADDR = 5 ;", "; ntsc:0 is 4181.713 Hz; PITCH 191 plays the source at 4188.482 Hz"})
        EXPECT_NE(include.find(line), std::string::npos) << line;
    EXPECT_NE(file("s.h").find("#define lo_ADDR 1\n"), std::string::npos);
    // A rate in Hz near an entry is reported as it, and says it was Hz.
    r = run(registers({"--rate", "4181.7", "--json", "m.json", "lo.wav"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        file("m.json").find("\"rateIndex\": 0, \"tableRate\": 4181.713, \"rateAsked\": \"hz\", \"rateHz\": 4181.700"),
        std::string::npos);
    // A looped sample carries the loop flag.
    r = run(registers({"--rate", "ntsc:0", "--loop", "--json", "m.json", "lo.wav"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(file("m.json").find("\"rateRegister\": 64, \"loadRegister\": 64, \"loops\": true"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case usage[] = {
        {{"-q", "--registers", "--rate", "ntsc:0", "lo.wav"},
         "the address register counts steps of 64 bytes: give --align 64"},
        {{"-q", "--table", "--align", "64", "--rate", "ntsc:0", "lo.wav"},
         "the length register counts 16n + 1 bytes: give --length-unit 16 --length-extra 1"},
        {registers({"--rate", "8000", "lo.wav"}),
         "lo.wav: the rate register needs a rate of the hardware's table: give --rate ntsc:N or pal:N (or rate= in a "
         "list file)"},
        {registers({"--rate", "ntsc:15", "long.wav"}),
         "long.wav: long is 5217 bytes; the length register reaches 4081: give --max-bytes 4081"},
        {{"--rate", "ntsc:16", "lo.wav"}, "--rate takes ntsc:N or pal:N with N from 0 to 15, not 'ntsc:16'"},
        {{"--rate", "1e4", "lo.wav"},
         "--rate takes Hz above 0 and at most 100000000 (such as 33143.9), or ntsc:N or pal:N, not '1e4'"},
        {{"--base", "$C010", "lo.wav"},
         "--base takes an address the chip reads samples from, $C000 to $FFC0 in steps of $40 ($C000, 0xC000 or "
         "49152), not '$C010'"},
        {{"--banks", "2", "lo.wav"}, "--banks needs --bank-size"},
        {{"--bank-size", "16384", "--base", "$E000", "lo.wav"},
         "--bank-size 16384 is more than the window from --base to $FFFF"},
        {{"--c-source", "s.c", "lo.wav"}, "--c-source needs --c-header, which declares its arrays"},
        {{"--from", "10", "--to", "10", "lo.wav"}, "frames from 10 to 10 are none: to comes after from"},
        {{"--smpl-loop", "keep", "lo.wav"}, "--smpl-loop takes split or ignore, not 'keep'"},
        // Larger than the whole window too: the length register's rule
        // still names it first.
        {registers({"--rate", "ntsc:15", "huge.wav"}),
         "huge.wav: huge is 20833 bytes; the length register reaches 4081: give --max-bytes 4081"},
        // Banks a mapper switches, segments ca65 names, a reserve within
        // the window.
        {{"--bank-size", "10000", "lo.wav"},
         "--bank-size takes a bank a mapper switches, a power of two from 64 to 16384, not 10000"},
        {{"--bank-size", "12288", "lo.wav"},
         "--bank-size takes a bank a mapper switches, a power of two from 64 to 16384, not 12288"},
        {{"--bank-size", "100", "lo.wav"},
         "--bank-size takes a bank a mapper switches, a power of two from 64 to 16384, not 100"},
        {{"--bank-size", "8192", "--segment", "BANK #", "lo.wav"},
         "--segment takes a segment's name for ca65 (letters, digits and _, not first a digit), # the bank's "
         "number, not 'BANK #'"},
        {{"--bank-size", "8192", "--segment", "#BANK", "lo.wav"},
         "--segment takes a segment's name for ca65 (letters, digits and _, not first a digit), # the bank's "
         "number, not '#BANK'"},
        {registers({"--rate", "ntsc:0", "--base", "$FFC0", "--reserve-end", "100", "lo.wav"}),
         "--reserve-end 100 leaves nothing of the window from --base to $FFFF (64 bytes)"},
        {registers({"--rate", "ntsc:0", "--base", "$FFC0", "--reserve-end", "64", "lo.wav"}),
         "--reserve-end 64 leaves nothing of the window from --base to $FFFF (64 bytes)"},
        {registers({"--rate", "ntsc:0", "--bank-size", "512", "--segment", "BANK", "-o", "one", "lo.wav", "hi.wav"}),
         "--segment BANK has no # for the bank's number, and the set takes 2 banks"},
    };
    for (const Case& c : usage) {
        r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, "sonbit-pack: " + c.line + "\nTry 'sonbit-pack --help'.\n");
    }
    // The window holds 16 KiB from $C000: more is exit 1 naming the sample,
    // and nothing is written. At PITCH 24, 40000 frames are 20834 bytes:
    // parts of 4081 bytes take 4096 each with their gaps, four to a window.
    r = run(registers({"--rate", "ntsc:15", "--max-bytes", "4081", "-o", "over", "--blob", "over.bin", "huge.wav"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: huge.wav: huge_4 does not fit: 4081 bytes needed, 0 free in the window "
                     "$C000-$FFFF; nothing written\n");
    EXPECT_FALSE(test::fileExists(dir / "over"));
    EXPECT_FALSE(test::fileExists(dir / "over.bin"));
}

TEST_F(PackHardware, BanksHoldEverySampleWholeAndInOrder)
{
    std::vector<std::string> names;
    const std::uint32_t frames[] = {3000, 12000, 15000, 3000, 12000};
    for (int n = 1; n <= 5; ++n) {
        names.push_back("s" + std::to_string(n) + ".wav");
        test::writeFile(dir / names.back(), song(frames[n - 1], 8000));
    }
    // Streams of 209, 801, 993, 209 and 801 bytes (at PITCH 191), each at a
    // multiple of 64 bytes, in banks of 2048 less 6 at the window's end.
    for (const bool tight : {false, true}) {
        // The bank starts at $F800 and runs to $FFFF. With 6 bytes kept free at its end, 2042 of
        // its 2048 are left for samples. The -v after the -q of registers() brings back the bank
        // lines that are checked last.
        std::vector<std::string> args = registers({"--rate", "ntsc:0", "--bank-size", "2048", "--reserve-end", "6",
                                                   "--base", "$F800", "--json", "m.json", "--blob", "b.bin", "-v"});
        if (tight)
            args.push_back("--pack-tight");
        args.insert(args.end(), names.begin(), names.end());
        const auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string manifest = file("m.json"), blob = file("b.bin");
        // Each stream lies whole in its bank, below the reserved end.
        std::size_t banks = 0;
        // The checks do not assume which bank a sample went to: they take bank and offset from the
        // manifest and look for the stream there in the blob, so the same loop serves both ways of
        // packing.
        for (int n = 1; n <= 5; ++n) {
            const std::string name = "s" + std::to_string(n);
            const std::size_t entry = manifest.find("{\"name\": \"" + name + "\"");
            ASSERT_NE(entry, std::string::npos);
            // Reads the first such key after the sample's own name, so the search begins at its
            // entry. The 4 added to the key's length skip its two quotes, the colon and the space;
            // stoul stops at the first character that is no digit.
            const auto number = [&](const std::string& key) {
                return std::stoul(manifest.substr(manifest.find("\"" + key + "\": ", entry) + key.size() + 4));
            };
            const std::string stream = file(name + ".pcm");
            const std::size_t bank = number("bank"), at = number("bankOffset");
            EXPECT_LE(at + stream.size(), 2048u - 6u) << name;
            EXPECT_EQ(at % 64, 0u) << name;
            // The register gives the address the chip sees, which leaves the bank out: samples at
            // the same offset in different banks share a value. Offset 0 is (0xF800 - 0xC000) / 64
            // = 224, offset 256 is 228.
            EXPECT_EQ(number("addressRegister"), (0xF800 + at - 0xC000) / 64) << name;
            EXPECT_EQ(blob.substr(bank * 2048 + at, stream.size()), stream) << name;
            banks = std::max(banks, bank + 1);
        }
        // The blob holds whole banks, the last one filled up too: 3 x 2048 = 6144 bytes in input
        // order, 4096 when packed tight.
        EXPECT_EQ(blob.size(), banks * 2048) << tight;
        // In input order, 3 banks; largest first, 2.
        EXPECT_EQ(banks, tight ? 2u : 3u);
        EXPECT_NE(r.out.find("bank 0 (DPCM_0): "), std::string::npos) << r.out;
    }
}

// The expected stream is made through the library: the region is cut first and then converted at
// the same PITCH. The tool must give the same bytes from the from= and to= keys of a list file.
TEST_F(PackHardware, FromAndToConvertThoseFrames)
{
    const Bytes wav = song(3000, 8000);
    test::writeFile(dir / "a.wav", wav);
    sonbit_buffer region{}, stream{};
    ASSERT_EQ(sonbit_prepare_region(wav.data(), wav.size(), 0, 0, 100, 2100, &region, nullptr), SONBIT_CONVERTED);
    const sonbit_settings settings{150, 0, nullptr};
    ASSERT_EQ(sonbit_convert_to_buffer(region.data, region.size, &settings, &stream, nullptr), SONBIT_CONVERTED);
    test::writeFile(dir / "list.txt", std::string("a.wav from=100 to=2100 name=cut\n"));
    const auto r = run({"-q", "--pitch", "150", "-l", "list.txt", "--json", "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("cut.pcm"), text(stream));
    EXPECT_NE(file("m.json").find("\"from\": 100, \"to\": 2100"), std::string::npos);
    sonbit_buffer_free(&region);
    sonbit_buffer_free(&stream);
}

TEST(Hardware, FadesRiseFromAndFallToSilence)
{
    // A steady level of 16000: the fade-in's first frame is silence and its
    // k-th k / 100 of the level; the fade-out ends on silence.
    Bytes samples;
    for (int i = 0; i < 1000; ++i)
        test::putLe16(samples, 16000);
    const Bytes wav = test::canonicalWav(1, 16, samples);
    // span_init comes first so that the fields not set here, such as channel and normalise, hold
    // defined values.
    sonbit_span span;
    sonbit_span_init(&span);
    span.from = 100;
    span.to = 900;
    span.fade_in = 100;
    span.fade_out = 50;
    sonbit_buffer copy{};
    ASSERT_EQ(sonbit_prepare_span(wav.data(), wav.size(), &span, &copy, nullptr), SONBIT_CONVERTED);
    // from 100 to 900 is 800 frames of 2 bytes. sample() counts from the start of the span, not of
    // the file, and reads copy by reference, so it also serves the second copy made below.
    ASSERT_EQ(copy.size, 44u + 2 * 800u);
    const auto sample = [&](std::size_t k) {
        return static_cast<std::int16_t>(copy.data[44 + 2 * k] | copy.data[44 + 2 * k + 1] << 8);
    };
    EXPECT_EQ(sample(0), 0);
    // Halfway through the 100 frames of the fade-in the level is 50 / 100 of 16000. The fade-out
    // mirrors it: 25 frames before the last one, 25 / 50 of the level remain, and frame 799 is 0.
    EXPECT_EQ(sample(50), 8000);
    EXPECT_EQ(sample(100), 16000);
    EXPECT_EQ(sample(799 - 25), 8000);
    EXPECT_EQ(sample(799), 0);
    sonbit_buffer_free(&copy);
    // Normalised, the loudest sample of the span is full scale.
    span.fade_in = span.fade_out = 0;
    span.normalise = 1;
    ASSERT_EQ(sonbit_prepare_span(wav.data(), wav.size(), &span, &copy, nullptr), SONBIT_CONVERTED);
    EXPECT_EQ(sample(400), 32767);
    sonbit_buffer_free(&copy);
    // A channel of -2 and a missing span are both refused as bad arguments; copy was freed above
    // and has no buffer to lose.
    span.channel = -2;
    EXPECT_EQ(sonbit_prepare_span(wav.data(), wav.size(), &span, &copy, nullptr), SONBIT_BAD_ARGUMENT);
    EXPECT_EQ(sonbit_prepare_span(wav.data(), wav.size(), nullptr, &copy, nullptr), SONBIT_BAD_ARGUMENT);
}

TEST_F(PackHardware, AnEditedSampleIsItsSpansCopy)
{
    // The list keys an editor writes give the stream of the span's copy.
    const Bytes wav = song(3000, 8000);
    test::writeFile(dir / "a.wav", wav);
    sonbit_span span;
    sonbit_span_init(&span);
    span.from = 100;
    span.to = 2100;
    span.fade_in = 200;
    span.fade_out = 300;
    span.normalise = 1;
    sonbit_buffer copy{}, stream{};
    // The reference is made in the order the tool has to follow: cut, fade and normalise in one
    // call, and conversion after that. Fading or scaling the finished stream is not possible, as
    // it holds one bit for each sample.
    ASSERT_EQ(sonbit_prepare_span(wav.data(), wav.size(), &span, &copy, nullptr), SONBIT_CONVERTED);
    const sonbit_settings settings{150, 0, nullptr};
    ASSERT_EQ(sonbit_convert_to_buffer(copy.data, copy.size, &settings, &stream, nullptr), SONBIT_CONVERTED);
    test::writeFile(dir / "list.txt",
                    std::string("a.wav from=100 to=2100 fade-in=200 fade-out=300 normalise=yes name=edited\n"));
    auto r = run({"-q", "--pitch", "150", "-l", "list.txt", "--json", "m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("edited.pcm"), text(stream));
    EXPECT_NE(file("m.json").find("\"fadeIn\": 200, \"fadeOut\": 300, \"normalise\": true"), std::string::npos);
    // The command line's options are the same keys.
    r = run({"-q", "--pitch", "150", "--from", "100", "--to", "2100", "--fade-in", "200", "--fade-out", "300",
             "--normalise", "-o", "cli", "a.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("cli/a.pcm"), text(stream));
    sonbit_buffer_free(&copy);
    sonbit_buffer_free(&stream);
}

TEST_F(PackHardware, ASmplLoopBecomesAnIntroAndALoopThatJoin)
{
    // 8000 frames at 44100 Hz, looping over frames 2000 to 5999.
    test::writeFile(dir / "pad.wav", withLoop(song(8000, 44100), 2000, 5999));
    for (const char* encoder : {"greedy", "optimal"}) {
        const auto r = run(registers(
            {"--rate", "ntsc:15", "--smpl-loop", "split", "--encoder", encoder, "--json", "m.json", "pad.wav"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string intro = file("pad_intro.pcm"), loop = file("pad_loop.pcm");
        ASSERT_FALSE(intro.empty());
        ASSERT_FALSE(loop.empty());
        const auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
        // The intro ends on the index the loop starts from; the loop ends
        // there again: the decoded level never jumps at either join.
        const std::int32_t joined = sonbit_stream_index_from(bytes(intro), intro.size(), SONBIT_START_INDEX);
        std::vector<std::uint16_t> levels(8 * loop.size());
        EXPECT_EQ(sonbit_decode_from(bytes(loop), loop.size(), joined, levels.data()), joined) << encoder;
        EXPECT_LE(std::abs(levels.front() - (512 + 1024 * joined)), 1024) << encoder;
        // 2000 frames at PITCH 133 are 1504 samples; 4000 are 3008.
        const std::string manifest = file("m.json");
        EXPECT_NE(manifest.find("\"name\": \"pad_intro\""), std::string::npos);
        EXPECT_EQ(intro.size(), 193u) << encoder; // 188 bytes, padded to 16n + 1
        EXPECT_EQ(loop.size(), 385u) << encoder;  // 376
        // The loop starts where the intro ends: its index, and its level in
        // the load register.
        EXPECT_NE(
            manifest.find("\"fromIndex\": " + std::to_string(joined) + ", \"finalIndex\": " + std::to_string(joined)),
            std::string::npos);
        EXPECT_NE(manifest.find("\"smplLoop\": \"loop\""), std::string::npos);
        EXPECT_NE(manifest.find("\"rateRegister\": 79, \"loadRegister\": " + std::to_string(2 * joined) +
                                ", \"loops\": true"),
                  std::string::npos)
            << manifest;
        EXPECT_NE(manifest.find("\"rateRegister\": 15, \"loadRegister\": 64, \"loops\": false"), std::string::npos);
    }
    // Without split the smpl chunk changes nothing; a loop shorter than one
    // byte is the file's failure.
    auto r = run({"-q", "pad.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("pad.pcm").size(), 1000u);
    // A last frame at the frame count (one past the data, as some writers
    // give it) loops to the end; a loop further past is left out, and said.
    test::writeFile(dir / "tail.wav", withLoop(song(8000, 44100), 2000, 8000));
    r = run({"-q", "--smpl-loop", "split", "-o", "tail", "tail.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("tail/tail_loop.pcm").size(), 750u); // 6000 frames
    test::writeFile(dir / "past.wav", withLoop(song(8000, 44100), 2000, 9000));
    r = run({"-v", "--smpl-loop", "split", "--json", "past.json", "-o", "past", "past.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("past/past.pcm").size(), 1000u);
    const std::string said = "the smpl loop (frames 2000 to 9001) reaches past the data: the file converted whole";
    EXPECT_NE(r.out.find("past.wav: " + said + "\n"), std::string::npos) << r.out;
    EXPECT_NE(file("past.json").find("\"smplLoopIgnored\": \"" + said + "\""), std::string::npos);
    test::writeFile(dir / "blip.wav", withLoop(song(8000, 44100), 2000, 2005));
    r = run({"-q", "--smpl-loop", "split", "-o", "blip", "blip.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sonbit-pack: blip.wav: the smpl loop (frames 2000 to 2006) is shorter than one byte at PITCH "
                     "100\n");
}

TEST_F(PackHardware, AFittedLoopKeepsTimeAcrossItsPasses)
{
    // A 441 Hz tone at 44100 Hz, looping over 4000 frames (40 periods). At
    // ntsc:15 (PITCH 133) they are 3007.5 samples, 376 bytes: padded to 385,
    // every pass holds 73 samples that are not in the sound; fitted, the loop
    // is 369 bytes (23 x 16 + 1), 2952 samples, 32.26 cents higher.
    Bytes samples;
    for (std::uint32_t i = 0; i < 12000; ++i)
        test::putLe16(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                                   std::lround(10000 * std::sin(2 * pi * 441 * i / 44100.0)))));
    Bytes wav = test::canonicalWav(1, 16, samples);
    test::writeLe32Into(wav, 24, 44100);
    test::writeLe32Into(wav, 28, 88200);
    test::writeFile(dir / "tone.wav", withLoop(wav, 2000, 5999));
    // Where the tone crosses its middle upwards over ten passes of the loop,
    // against a steady period: the largest miss, in samples.
    const auto drift = [&](const std::string& folder) {
        const std::string intro = file(folder + "/tone_intro.pcm"), loop = file(folder + "/tone_loop.pcm");
        const auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
        const std::int32_t joined = sonbit_stream_index_from(bytes(intro), intro.size(), SONBIT_START_INDEX);
        std::vector<std::uint16_t> pass(8 * loop.size());
        EXPECT_EQ(sonbit_decode_from(bytes(loop), loop.size(), joined, pass.data()), joined);
        std::vector<double> level;
        for (int n = 0; n < 10; ++n)
            level.insert(level.end(), pass.begin(), pass.end());
        std::vector<double> smooth(level.size(), 0);
        for (std::size_t i = 4; i + 4 < level.size(); ++i) {
            for (std::size_t j = i - 4; j <= i + 4; ++j)
                smooth[i] += level[j] / 9;
        }
        double middle = 0;
        for (const double v : level)
            middle += v / static_cast<double>(level.size());
        std::vector<double> crossings;
        for (std::size_t i = 5; i + 4 < smooth.size(); ++i) {
            if (smooth[i - 1] < middle && smooth[i] >= middle)
                crossings.push_back(static_cast<double>(i - 1) +
                                    (middle - smooth[i - 1]) / (smooth[i] - smooth[i - 1]));
        }
        // The least-squares line through the crossings, and the largest
        // distance from it.
        const double n = static_cast<double>(crossings.size());
        double sk = 0, sx = 0, skk = 0, skx = 0;
        for (std::size_t k = 0; k < crossings.size(); ++k) {
            sk += static_cast<double>(k);
            sx += crossings[k];
            skk += static_cast<double>(k * k);
            skx += static_cast<double>(k) * crossings[k];
        }
        const double slope = (n * skx - sk * sx) / (n * skk - sk * sk), offset = (sx - slope * sk) / n;
        double most = 0;
        for (std::size_t k = 0; k < crossings.size(); ++k)
            most = std::max(most, std::abs(crossings[k] - (slope * static_cast<double>(k) + offset)));
        EXPECT_GT(crossings.size(), 390u) << folder;
        return most;
    };
    auto r = run(registers({"--rate", "ntsc:15", "--smpl-loop", "split", "-o", "padded", "tone.wav"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("padded/tone_loop.pcm").size(), 385u);
    EXPECT_GT(drift("padded"), 10.0);
    for (const char* encoder : {"optimal", "greedy"}) {
        r = run(registers({"--rate", "ntsc:15", "--smpl-loop", "split", "--loop-fit", "--encoder", encoder, "-v",
                           "--json", "m.json", "-o", "fitted", "tone.wav"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file("fitted/tone_loop.pcm").size(), 369u) << encoder;
        EXPECT_LE(drift("fitted"), 1.0) << encoder;
        EXPECT_NE(r.out.find("fitted/tone_loop.pcm: the loop fitted from 3007.519 to 2952 samples a pass: +32.26 "
                             "cents\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(file("m.json").find("\"loopFit\": {\"samples\": 3007.519, \"fittedSamples\": 2952, \"cents\": "
                                      "32.26}"),
                  std::string::npos);
    }
    // A loop shorter than one byte is that file's failure, fitted or not,
    // and nothing of the sample is written.
    test::writeFile(dir / "blip.wav", withLoop(wav, 500, 500));
    r = run(registers({"--rate", "ntsc:15", "--smpl-loop", "split", "--loop-fit", "-o", "blip", "blip.wav"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "sonbit-pack: blip.wav: the smpl loop (frames 500 to 501) is shorter than one byte at PITCH 133\n");
    EXPECT_FALSE(test::fileExists(dir / "blip/blip_intro.pcm"));
    // The same key in a list file (the greedy encoder's, as the last run).
    test::writeFile(dir / "list.txt", std::string("tone.wav smpl-loop=split loop-fit=yes\n"));
    r = run(registers({"--rate", "ntsc:15", "-l", "list.txt", "-o", "listed"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("listed/tone_loop.pcm"), file("fitted/tone_loop.pcm"));
}

TEST_F(PackHardware, AnExactRatePlaysTheTablesRateInTune)
{
    // A 22050 Hz source at NTSC 15 (1789773 / 54 Hz): PITCH 67 plays it 12
    // cents flat; --exact-rate resamples at the ratio of the two rates, the
    // library's stream for that rate, with the split's both pieces so made.
    test::writeFile(dir / "tune.wav", song(6000, 22050));
    test::writeFile(dir / "pad.wav", withLoop(song(8000, 22050), 2000, 5999));
    test::writeFile(dir / "list.txt", std::string("tune.wav\npad.wav smpl-loop=split name=pad\n"));
    auto r = run(registers({"--rate", "ntsc:15", "--exact-rate", "--encoder", "optimal", "--json", "m.json", "--asm",
                            "s.inc", "-l", "list.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const double rate = sonbit_table_rate(SONBIT_RATE_NTSC, 15);
    const auto exactly = [&](const Bytes& wav, std::int32_t startIndex, bool loop) {
        sonbit_encoding encoding;
        sonbit_encoding_init(&encoding);
        encoding.encoder = SONBIT_ENCODER_OPTIMAL;
        encoding.pitch = 67;
        encoding.start_index = startIndex;
        encoding.loop = loop ? 1 : 0;
        sonbit_hearing hearing;
        sonbit_hearing_init(&hearing);
        hearing.rate_hz = rate;
        sonbit_buffer stream{};
        sonbit_encoded encoded{};
        EXPECT_EQ(sonbit_encode_heard(wav.data(), wav.size(), &encoding, &hearing, &stream, &encoded, nullptr),
                  SONBIT_CONVERTED);
        EXPECT_NEAR(1200 * std::log2(encoded.output_rate / rate), 0, 0.001);
        std::string bytes = text(stream);
        sonbit_buffer_free(&stream);
        return bytes;
    };
    const std::string tune = exactly(song(6000, 22050), 32, false);
    // 6000 frames are 9019 samples at the rate, 1127 bytes (padded to 16n + 1).
    ASSERT_EQ(tune.size(), 1127u);
    EXPECT_EQ(file("tune.pcm").substr(0, tune.size()), tune);
    EXPECT_EQ(file("tune.pcm").size(), 1137u);
    const std::string intro = file("pad_intro.pcm");
    const std::string manifest = file("m.json");
    for (const char* field : {"\"pitch\": 67, \"outputRate\": 33143.944", "\"exactRate\": true, \"rateTable\""})
        EXPECT_NE(manifest.find(field), std::string::npos) << field << "\n" << manifest;
    EXPECT_NE(file("s.inc").find("; ntsc:15 is 33143.944 Hz; the source is resampled to 33143.944 Hz exactly"),
              std::string::npos);
    // 2000 frames of intro are 3007 samples at the rate, 4000 of loop 6013.
    EXPECT_EQ(intro.size(), 385u);                // 375 bytes
    EXPECT_EQ(file("pad_loop.pcm").size(), 753u); // 751
    // Without it, the whole PITCH's stream: shorter by its 12 cents.
    r = run(registers({"--rate", "ntsc:15", "--encoder", "optimal", "tune.wav"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file("tune.pcm").size(), 1121u); // 8956 samples, 1119 bytes
    // What cannot be asked for.
    test::writeFile(dir / "bad.txt", std::string("tune.wav rate=ntsc:3 exact-rate=maybe\n"));
    for (const auto& [args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--exact-rate", "tune.wav"}, "an exact rate needs a rate: give --rate HZ, ntsc:N or pal:N"},
             {{"--rate", "ntsc:3", "--exact-rate", "--loop-fit", "tune.wav"},
              "a loop fitted to whole units changes its pitch: give --exact-rate or --loop-fit, not both"},
             {{"-l", "bad.txt"}, "bad.txt:1: exact-rate takes yes or no, not 'maybe'"},
             {{"--rate", "100", "--exact-rate", "tune.wav"},
              "tune.wav: an exact rate from 172 to 2205000 Hz for a source of 22050 Hz"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace sonbit
