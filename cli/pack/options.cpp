/*
 * Turns the command line into one Options value, with a list of inputs that later steps can trust
 * to be named and checked. The words are first split into options and files; then settings and
 * tool options are applied, the list files are read, and the plain files are added. That order
 * matters, because each list line and plain file starts as a copy of the finished defaults.
 * Command-line settings and list keys go through the same function, so both accept the same
 * values. Faults are thrown as UsageError, except a listed input's encoding problem, which is
 * stored in the input.
 */
#include "pack.h"

#include "output.h"
#include "platform.h"

#include <sonbit/sonbit.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace sonbit::pack {

namespace {

// --- numbers -------------------------------------------------------------

std::uint64_t unsignedOf(const std::string& option, const std::string& text, std::uint64_t min, std::uint64_t max)
{
    // The range is tested before each digit is added, so a long run of digits cannot overflow.
    // With max 256, "256" passes at its last digit because 25 is not above (256 - 6) / 10 = 25,
    // while "257" stops there because 25 is above (256 - 7) / 10 = 24. max has to be at least 9,
    // or max minus a digit would wrap.
    std::uint64_t value = 0;
    // Empty text is refused here, since the loop would otherwise leave 0, which passes when min is
    // 0.
    bool digits = !text.empty();
    for (const char c : text) {
        // Signs, spaces and points count as non-digits, so "+5" and "5 " are refused too.
        if (c < '0' || c > '9' || value > (max - static_cast<std::uint64_t>(c - '0')) / 10) {
            digits = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || value < min || value > max)
        throw UsageError{option + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", not '" + text + "'"};
    return value;
}

// sonbit's OFFSET notation, held to its range rather than wrapped: an
// optional sign, then decimal digits or "x" and hexadecimal ones (-300,
// x12C, -x12C).
std::int32_t offsetOf(const std::string& option, const std::string& text)
{
    // at walks past the optional sign and the optional x, so that what is left must be digits
    // only. For "-x12C" it ends on the 1, and the digits make 1 x 256 + 2 x 16 + 12 = 300,
    // returned as -300.
    std::size_t at = 0;
    const bool minus = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++at;
    const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    if (hex)
        ++at;
    // The negative side reaches one further than the positive one: 2147483648 is taken only after
    // a minus.
    const std::uint64_t limit = minus ? std::uint64_t{1} << 31 : INT32_MAX;
    std::uint64_t magnitude = 0;
    // Text that ends after its sign or x, such as "-" or "x", has no digits and is refused here.
    bool fits = at < text.size();
    for (; fits && at < text.size(); ++at) {
        const char c = text[at];
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        // A digit of -1 spoils the magnitude, but the next line then clears fits and the value is
        // never used. The magnitude was at most 2^31 before this step, so 16 times it plus a digit
        // stays far within 64 bits.
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        fits = digit >= 0 && magnitude <= limit;
    }
    if (!fits)
        throw UsageError{option + " takes a whole number from -2147483648 to 2147483647, decimal or x and " +
                         "hexadecimal digits (-300, x12C, -x12C), not '" + text + "'"};
    // The negation is done in 64 bits because a magnitude of 2^31 does not fit in an int32 until
    // its sign is on.
    return minus ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                 : static_cast<std::int32_t>(magnitude);
}

// A gain in dB, -60 to 60, as a decimal number.
double decibelsOf(const std::string& option, const std::string& text)
{
    // strtod stops at the first character it cannot use, so end has to lie at the end of the text:
    // "3dB" stops at the d and is refused. For empty text end stays null, and the test for empty
    // comes first so that it is never compared.
    char* end = nullptr;
    const double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // The range is written as a negated "inside" test because a NaN, which strtod reads from
    // "nan", fails both comparisons and so is refused. Written as "below or above", it would let
    // NaN through.
    if (text.empty() || end != text.c_str() + text.size() ||
        !(value >= SONBIT_GAIN_MIN_DB && value <= SONBIT_GAIN_MAX_DB))
        throw UsageError{option + " takes a gain in dB from -60 to 60, or auto, not '" + text + "'"};
    static_assert(SONBIT_GAIN_MIN_DB == -60 && SONBIT_GAIN_MAX_DB == 60, "the message names the range");
    return value;
}

// Reads a yes or no setting for both sources. On the command line these are options without a
// value, which arrive as empty text and mean yes; in a list file the word is normally written out,
// and no lets a line undo a default.
bool switchOf(const std::string& option, const std::string& text)
{
    if (text == "yes" || text.empty())
        return true;
    if (text == "no")
        return false;
    throw UsageError{option + " takes yes or no, not '" + text + "'"};
}

// A setting by its key; shown is how the user wrote it ("--pitch", "pitch").
// given holds the keys set before at the same level (the command line, or
// one list line): a pitch and a rate there are two answers to one question.
void setting(SampleSettings& s, const std::string& key, const std::string& value, const std::string& shown,
             std::set<std::string>& given)
{
    // The key is noted before the test, so the clash is found whichever of the two comes first.
    // Giving the same key twice is no clash: the later value replaces the earlier one.
    given.insert(key);
    if ((key == "pitch" || key == "rate") && given.count("pitch") != 0 && given.count("rate") != 0)
        throw UsageError{shown + ": a pitch and a rate are both given; give one of them"};
    if (key == "pitch") {
        // Setting one of pitch and rate clears the other, so at most one of them is held after
        // either key. That is how a list line with pitch=200 replaces a --rate taken from the
        // command line, which is no clash because the line has its own given set.
        s.pitch = static_cast<std::int32_t>(unsignedOf(shown, value, 1, INT32_MAX));
        s.rate.reset();
    } else if (key == "rate") {
        sonbit_rate rate{};
        sonbit_report report{};
        // The report's reason is written to follow "takes", so the library's text completes the
        // message.
        if (sonbit_rate_from_text(value.c_str(), double{SONBIT_PREVIEW_RATE_MAX} * 100, &rate, &report) !=
            SONBIT_CONVERTED)
            throw UsageError{shown + " takes " + report.reason};
        s.rate = rate;
        s.pitch.reset();
    } else if (key == "offset") {
        s.encoding.offset = offsetOf(shown, value);
    } else if (key == "channel") {
        // Users count channels from 1 and the settings from 0, so "1" is stored as 0 and "2" as 1.
        // The mix is -1, a value no channel number can produce because 0 is refused.
        s.channel = value == "mix" ? -1 : static_cast<std::int32_t>(unsignedOf(shown, value, 1, 65535)) - 1;
    } else if (key == "name") {
        // A given name is never altered to fit: it must come back from labelOf unchanged. Only a
        // list line can get here, since the option table has no name option, so one name cannot
        // become the default of several files.
        if (labelOf(value) != value)
            throw UsageError{"name '" + value + "' is no label (letters, digits and _, not first a digit)"};
        s.name = value;
    } else if (key == "encoder") {
        // A negative result is the library's answer for a name it does not know.
        const std::int32_t encoder = sonbit_encoder_from_name(value.c_str());
        if (encoder < 0)
            throw UsageError{shown + " takes greedy or optimal, not '" + value + "'"};
        s.encoding.encoder = encoder;
    } else if (key == "gain") {
        // Both fields are written each time, so a list line's gain fully replaces the default: a
        // number switches the search off, and auto puts the decibels back to 0.
        s.encoding.gain_auto = value == "auto" ? 1 : 0;
        s.encoding.gain_db = s.encoding.gain_auto != 0 ? 0 : decibelsOf(shown, value);
    } else if (key == "lowpass") {
        // Off is stored as 0, which is why a typed frequency has to be at least 1.
        s.encoding.lowpass_hz =
            value == "off" ? 0 : static_cast<std::uint32_t>(unsignedOf(shown, value, 1, UINT32_MAX));
    } else if (key == "output") {
        // This and centre go to the hearing part of the settings, not to the encoding part as the
        // neighbouring keys do.
        const std::int32_t output = sonbit_output_from_name(value.c_str());
        if (output < 0)
            throw UsageError{shown + " takes linear or chip, not '" + value + "'"};
        s.hearing.output = output;
    } else if (key == "centre") {
        s.hearing.centre = switchOf(shown, value) ? 1 : 0;
    } else if (key == "exact-rate") {
        s.exactRate = switchOf(shown, value);
    } else if (key == "start-index") {
        s.encoding.start_index =
            static_cast<std::int32_t>(unsignedOf(shown, value, SONBIT_INDEX_MIN, SONBIT_INDEX_MAX));
    } else if (key == "end-index") {
        // The word free puts back the value for no end index, so a list line can drop an
        // --end-index given for all files.
        s.encoding.end_index =
            value == "free" ? SONBIT_NO_END_INDEX
                            : static_cast<std::int32_t>(unsignedOf(shown, value, SONBIT_INDEX_MIN, SONBIT_INDEX_MAX));
    } else if (key == "loop") {
        s.encoding.loop = switchOf(shown, value) ? 1 : 0;
    } else if (key == "trim") {
        s.encoding.trim = switchOf(shown, value) ? 1 : 0;
    } else if (key == "from") {
        // from is the first frame taken and to is the first one left out, so from=0 with to=100
        // takes 100 frames, 0 to 99. That is why 0 is a valid from but not a valid to.
        s.from = unsignedOf(shown, value, 0, UINT32_MAX);
    } else if (key == "to") {
        s.to = value == "end" ? SONBIT_TO_END : unsignedOf(shown, value, 1, UINT32_MAX);
    } else if (key == "fade-in") {
        s.fadeIn = unsignedOf(shown, value, 0, UINT32_MAX);
    } else if (key == "fade-out") {
        s.fadeOut = unsignedOf(shown, value, 0, UINT32_MAX);
    } else if (key == "normalise") {
        s.normalise = switchOf(shown, value);
    } else if (key == "smpl-loop") {
        // Anything but the two words is refused first, so the comparison after it can treat "not
        // split" as ignore.
        if (value != "split" && value != "ignore")
            throw UsageError{shown + " takes split or ignore, not '" + value + "'"};
        s.splitLoop = value == "split";
    } else if (key == "loop-fit") {
        s.loopFit = switchOf(shown, value);
    } else {
        // The option table's settings each have a branch above, so this answers a wrong key in a
        // list line. A key added above has to be added to this message as well.
        throw UsageError{"no setting '" + key +
                         "' (pitch, rate, exact-rate, offset, channel, name, encoder, gain, lowpass, output, centre, "
                         "start-index, end-index, loop, trim, from, to, fade-in, fade-out, normalise, smpl-loop, "
                         "loop-fit)"};
    }
}

// The frames a level of settings (the command line, a list line) asks for,
// once all its keys are read.
void checkFrames(const SampleSettings& s)
{
    // Equal numbers are refused too, since to is not included: from 100 to 100 holds no frame. The
    // end marker is left out of the comparison because it stands for a place not known until the
    // file is read.
    if (s.to != SONBIT_TO_END && s.from >= s.to)
        throw UsageError{"frames from " + std::to_string(s.from) + " to " + std::to_string(s.to) +
                         " are none: to comes after from"};
    if (s.splitLoop && s.edited())
        throw UsageError{"a sample split at its smpl loop takes the file's frames as they are: give no from, to, "
                         "fade or normalise"};
    // This can also catch a list line that changes only the pitch. After --rate 8000 --exact-rate,
    // a line with pitch=100 clears the rate but keeps the exact-rate default, so it is refused
    // unless it also says exact-rate=no.
    if (s.exactRate && !s.rate)
        throw UsageError{"an exact rate needs a rate: give --rate HZ, ntsc:N or pal:N (or rate= in a list file)"};
    if (s.exactRate && s.loopFit)
        throw UsageError{"a loop fitted to whole units changes its pitch: give --exact-rate or --loop-fit, not both"};
}

// An address as an assembler writes it: $C000, 0xC000 or 49152.
std::uint32_t addressOf(const std::string& option, const std::string& text)
{
    const bool dollar = !text.empty() && text[0] == '$';
    // More than two characters are needed, so a bare "0x" is not taken as a prefix; it is then
    // read as decimal and refused for its x.
    const bool hex0x = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = dollar ? text.substr(1) : hex0x ? text.substr(2) : text;
    const bool hex = dollar || hex0x;
    // The characters are checked before strtoul because strtoul itself would accept leading
    // spaces, a sign and a second 0x. Eight digits at most keep the value within 32 bits, so it
    // cannot overflow an unsigned long on any platform.
    const bool fits = !digits.empty() && digits.size() <= 8 &&
                      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
    const unsigned long value = fits ? std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10) : 0;
    // Only multiples of 64 pass: $C040 is taken and $C020 is not. $FFC0 is the last such step
    // below $10000.
    if (!fits || value < 0xC000 || value > 0xFFC0 || value % 64 != 0)
        throw UsageError{option + " takes an address the chip reads samples from, $C000 to $FFC0 in steps of $40 " +
                         "($C000, 0xC000 or 49152), not '" + text + "'"};
    return static_cast<std::uint32_t>(value);
}

// --- the command line ------------------------------------------------------

void printHelp()
{
    // This text is kept by hand, apart from the option table and the list keys, so a new option or
    // key needs its line here too. The whole string is printf's format, so a percent sign in it
    // has to be doubled.
    std::printf("Usage: sonbit-pack [OPTIONS] WAV_FILE...\n"
                "Converts every WAV file into the 1-bit stream that sonbit writes, padded, placed\n"
                "and declared for a game's build.\n"
                "\n"
                "Settings (for every file; a list file sets them per file):\n"
                "  -p, --pitch N          hundredths of a source frame per output sample (default 100)\n"
                "  -r, --rate HZ|ntsc:N|pal:N\n"
                "                         the output rate instead (33143.9, or the hardware's\n"
                "                         table entry N, 0-15): PITCH = round(source rate x 100 / HZ)\n"
                "      --exact-rate       resample to that rate at the exact ratio of the two rates,\n"
                "                         not at the whole PITCH nearest it, so that it plays in tune\n"
                "      --offset N         added to the offset accumulator every sample (default 0)\n"
                "  -c, --channel N|mix    the channel to convert, 1 the first (default), or a mix of all\n"
                "Encoding (sonbit's own bytes unless one is given):\n"
                "      --encoder E        greedy (sonbit's rule, the default) or optimal: the bits\n"
                "                         with the least error over the whole sample\n"
                "      --gain DB|auto     gain around the middle level before encoding (default 0);\n"
                "                         auto searches the gain with the best measure\n"
                "      --lowpass HZ|off   low-pass the level before encoding (default off)\n"
                "      --output linear|chip  the output the encoders follow and the measure hears:\n"
                "                         chip is the chip's curve, its other channels silent\n"
                "                         (default linear)\n"
                "      --centre           take the gain around the source's mean level, so that\n"
                "                         its DC puts no silence on an index\n"
                "      --start-index N    the index the player starts from (default 32)\n"
                "      --end-index N      end the stream on index N, so the next sample starts there\n"
                "      --loop             end on the start index, so a loop joins without a step\n"
                "      --trim             leave out leading and trailing silence\n"
                "      --from N, --to N   convert the source's frames from N (0 the first) up to\n"
                "                         N (not included; end for the end)\n"
                "      --fade-in N, --fade-out N  frames faded in from and out to silence\n"
                "      --normalise        the loudest sample of the frames to full scale\n"
                "      --smpl-loop split  a file's smpl loop becomes NAME_intro and NAME_loop,\n"
                "                         which join without a step (default ignore)\n"
                "      --loop-fit         resample a split loop to whole 16-byte units and one\n"
                "                         more byte, so it keeps time with no padding\n"
                "  -l, --list FILE        one sample a line: PATH [pitch=N] [rate=HZ] [exact-rate=yes|no]\n"
                "                         [offset=N]\n"
                "                         [channel=N|mix] [name=LABEL] [encoder=E] [gain=DB|auto]\n"
                "                         [lowpass=HZ|off] [output=linear|chip] [centre=yes|no]\n"
                "                         [start-index=N] [end-index=N|free]\n"
                "                         [loop=yes|no] [trim=yes|no] [from=N] [to=N|end]\n"
                "                         [fade-in=N] [fade-out=N] [normalise=yes|no]\n"
                "                         [smpl-loop=split|ignore] [loop-fit=yes|no]; # starts a comment\n"
                "Outputs:\n"
                "  -o, --output-dir DIR   DIR/NAME.pcm for each sample (default .)\n"
                "      --length-unit N    pad each stream with the idle pattern to k x N + M bytes\n"
                "      --length-extra M   (default 0)\n"
                "      --max-bytes N      split longer samples into NAME_0, NAME_1, ...\n"
                "      --blob FILE        every stream in one file, in input order\n"
                "      --align N          each stream starts at a multiple of N bytes (default 1)\n"
                "      --asm FILE         an assembler include (ca65): labels, .byte lines, lengths\n"
                "      --asm-incbin       .incbin each .pcm instead of .byte lines\n"
                "      --c-header FILE    a C header: const arrays and NAME_LEN\n"
                "      --c-source FILE    the arrays once in FILE, the header declaring them extern\n"
                "The hardware (see sonbit-pack(1)):\n"
                "      --registers        each sample's register values: NAME_ADDR, NAME_LENGTH,\n"
                "                         NAME_RATE (needs --align 64, --length-unit 16\n"
                "                         --length-extra 1 and a table rate)\n"
                "      --base ADDR        where the samples lie for the chip (default $C000)\n"
                "      --table            a record a sample (address, length, rate, bank), in\n"
                "                         input order: sonbit_samples in the include and header\n"
                "      --export           .export the include's labels, to assemble it once\n"
                "      --bank-size N      place the samples in banks of N bytes, none crossing one\n"
                "      --banks K          at most K banks;  --pack-tight: largest first\n"
                "      --reserve-end B    bytes kept free at the end of the window ($10000)\n"
                "      --segment PATTERN  each bank's segment, # its number (default DPCM_#)\n"
                "      --json FILE        a manifest of every sample\n"
                "      --depfile FILE     a Makefile dependency file of every output on every input\n"
                "Running:\n"
                "  -j, --jobs N           files converted at once (default: the number of cores)\n"
                "  -q, --quiet            no progress;  -v, --verbose: a line for each sample\n"
                "  -h, --help             this text;  --version: the version\n"
                "\n"
                "Exit status: 0 when every file converted and every output was written, 1 when\n"
                "any did not (the rest are still written), 2 for a usage error.\n");
}

// Splits a list file's line into words; double quotes keep spaces.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // inWord is kept apart from the word's text so that a pair of quotes with nothing between them
    // still counts as a word, an empty one.
    bool quoted = false, inWord = false;
    for (const char c : line) {
        // A quote only switches the state and is not kept, so it may open in the middle of a word:
        // name="a b" gives the single word name=a b. There is no escape, so a word cannot hold a
        // double quote.
        if (c == '"') {
            quoted = !quoted;
            // A carriage return parts words like a space, so lines that end in CR LF leave no
            // stray character on their last word.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (!quoted && c == '#') {
            // Outside quotes a # ends the line even inside a word, so a#b.wav gives just a. A path
            // with a # in it has to be quoted.
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    // Checked before the last word is added, because an open quote has taken the rest of the line,
    // spaces and # included, into that word.
    if (quoted)
        throw UsageError{"an unclosed quote"};
    // The last word has no separator after it, so it is added here.
    if (inWord)
        words.push_back(word);
    return words;
}

// A list file is text of a line a sample: more than this is no list file
// (a device such as /dev/zero would otherwise be read until memory ends).
constexpr std::size_t listFileMax = std::size_t{16} << 20;

// The list file's text; throws the usage error that says why it cannot be
// had.
std::string readText(const std::string& path)
{
    // Cleared so that a message built after a failure does not show an error left over from an
    // earlier call.
    errno = 0;
    std::FILE* file = openFile(path.c_str(), "rb");
    if (file == nullptr)
        throw UsageError{path + ": " + systemMessage(errno)};
    std::string text;
    char block[4096];
    bool tooLong = false;
    for (std::size_t got; !tooLong && (got = std::fread(block, 1, sizeof block, file)) > 0;) {
        // The size is tested before the block is added, so the text never grows past the limit. A
        // file of exactly the limit is still read.
        tooLong = text.size() + got > listFileMax;
        if (!tooLong)
            text.append(block, got);
    }
    // The stream's state and errno are saved before fclose, which ends the one and may change the
    // other.
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (tooLong)
        throw UsageError{path + ": a list file of more than 16 MiB; not read"};
    if (failed)
        throw UsageError{path + ": " + systemMessage(error)};
    return text;
}

// Tells whether a list line's path stands on its own or is to be joined to the list file's folder.
// A leading slash or backslash, or a colon as second character (C:x), counts as absolute, and the
// rule is the same on every system.
bool absolute(const std::string& path)
{
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
}

// Reads one list file and appends its samples to the inputs. A WAV file given by mistake is
// recognised from its bytes first, as its content would otherwise give a puzzling message about
// some line. The path is noted only after the text has parsed, and the depfile check later goes
// over these paths.
void readList(Options& options, const std::string& listPath)
{
    const std::string text = readText(listPath);
    if (sonbit_is_wav(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 0)
        throw UsageError{listPath + ": is a WAV file, not a list file (give it as a WAV_FILE)"};
    readListText(options, listPath, text);
    options.listFiles.push_back(listPath);
}

} // namespace

namespace {

// Whether a --segment pattern names each bank by a name ca65 takes: # is
// the bank's number, the rest letters, digits and _, not first a digit.
bool segmentPatternFits(const std::string& pattern)
{
    // The pattern is tested as the name of bank 0: DPCM_# becomes DPCM_0 and passes, while #DPCM
    // becomes 0DPCM and fails on its first digit. Only the first # is replaced, so a second one
    // stays and fails the character test. A pattern with no # at all may pass.
    std::string name = pattern;
    if (const std::size_t hash = name.find('#'); hash != std::string::npos)
        name[hash] = '0';
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// What the register values and banks need of the other options.
void checkHardware(const Options& options, const std::vector<std::pair<std::string, std::string>>& given)
{
    const Hardware& h = options.hardware;
    // Asks whether the option was typed, not what its field holds, so that even a value equal to
    // the field's default is noticed.
    const auto has = [&](const char* name) {
        return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == name; });
    };
    for (const char* needsBanks : {"banks", "pack-tight", "segment"}) {
        if (has(needsBanks) && !h.banked())
            throw UsageError{std::string("--") + needsBanks + " needs --bank-size"};
    }
    if (!options.cSource.empty() && options.cHeader.empty())
        throw UsageError{"--c-source needs --c-header, which declares its arrays"};
    // The window runs from the base up to $10000. With a base of $E000 it holds 8192 bytes, so a
    // bank of 16384 is refused.
    if (h.banked() && h.bankSize > 0x10000 - h.base)
        throw UsageError{"--bank-size " + std::to_string(h.bankSize) + " is more than the window from --base to $FFFF"};
    // A power of two has a single bit set, and taking 1 away clears it: 4096 & 4095 is 0, while
    // 6144 & 6143 leaves 4096.
    if (h.banked() && (h.bankSize & (h.bankSize - 1)) != 0)
        throw UsageError{"--bank-size takes a bank a mapper switches, a power of two from 64 to 16384, not " +
                         std::to_string(h.bankSize)};
    if (h.banked() && !segmentPatternFits(h.segment))
        throw UsageError{"--segment takes a segment's name for ca65 (letters, digits and _, not first a digit), # "
                         "the bank's number, not '" +
                         h.segment + "'"};
    // An equal size is refused as well, so at least one byte of the window is left. This holds
    // with or without banks.
    if (h.reserveEnd >= 0x10000 - std::uint64_t{h.base})
        throw UsageError{"--reserve-end " + std::to_string(h.reserveEnd) +
                         " leaves nothing of the window from --base to "
                         "$FFFF (" +
                         std::to_string(0x10000 - std::uint64_t{h.base}) + " bytes)"};
    // The alignment and length rules below come from the chip's registers, so they bind only when
    // register values or the table are asked for.
    if (!h.registers && !h.table)
        return;
    // Any multiple of 64 will do, so --align 256 passes, but the length options after it have to
    // be exactly 16 and 1.
    if (options.layout.align % 64 != 0)
        throw UsageError{"the address register counts steps of 64 bytes: give --align 64"};
    if (options.layout.lengthUnit != 16 || options.layout.lengthExtra != 1)
        throw UsageError{"the length register counts 16n + 1 bytes: give --length-unit 16 --length-extra 1"};
}

// Whether text holds a byte that a line-based format cannot hold: a line
// end or another control character.
bool hasControl(const std::string& text)
{
    // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there
    // and count as control characters. A tab counts as one.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The paths that go into the outputs' text, where that format cannot hold
// them: a make rule has no escape for a line end, a ca65 string and a C
// include's name none for a quote. A usage error before anything is read.
void checkWrittenPaths(const Options& options)
{
    if (!options.depfile.empty()) {
        // The list files and the inputs are the rule's prerequisites and the options below its
        // targets. Options not given are empty strings, which pass the test, so they need no
        // filter.
        std::vector<std::string> paths = options.listFiles;
        for (const Input& input : options.inputs)
            paths.push_back(input.path);
        for (const std::string* output : {&options.outputDir, &options.blob, &options.assembly, &options.cHeader,
                                          &options.cSource, &options.json, &options.depfile})
            paths.push_back(*output);
        for (const std::string& path : paths) {
            if (hasControl(path))
                throw UsageError{"'" + path +
                                 "' holds a line end or a control character, which the depfile's "
                                 "make rule cannot hold: rename it"};
        }
    }
    if (options.incbin && (hasControl(options.outputDir) || options.outputDir.find('"') != std::string::npos))
        throw UsageError{"--output-dir '" + options.outputDir +
                         "' holds a quote or a control character, which the include's .incbin \"...\" cannot "
                         "hold: give another folder"};
    // Only the part after the last slash or backslash is tested, so a quote in the header's folder
    // does no harm here.
    const std::size_t slash = options.cHeader.find_last_of("/\\");
    const std::string header = slash == std::string::npos ? options.cHeader : options.cHeader.substr(slash + 1);
    if (!options.cSource.empty() && (hasControl(header) || header.find('"') != std::string::npos))
        throw UsageError{"--c-header '" + options.cHeader +
                         "': its name holds a quote or a control character, "
                         "which the C source's #include \"...\" cannot hold: give another name"};
}

// What an option does, at its turn. A sample's setting is the list key of
// its name (setting, above), taken as every sample's default; a tool option
// sets its field; the list files are read once the settings are in.
enum class OptionKind { setting, tool, list, help, version };

// One row of the option table. For a setting, longName must equal a key that setting knows,
// because it is passed on as that key. apply is called for tool rows only, so it has to be set
// there and may be null in the others.
struct OptionRule {
    const char* longName;
    // 0 where there is no short form; a typed letter is never 0, so it cannot match such a row.
    char shortName;
    // When false, a value attached to the option is an error, and the next word is left alone.
    bool value;
    OptionKind kind;
    void (*apply)(Options& options, const std::string& value); // a tool option's
};

// Every option, once: its names, whether it takes a value, and what it does.
const OptionRule optionRules[] = {
    {"pitch", 'p', true, OptionKind::setting, nullptr},
    {"rate", 'r', true, OptionKind::setting, nullptr},
    {"offset", 0, true, OptionKind::setting, nullptr},
    {"channel", 'c', true, OptionKind::setting, nullptr},
    {"encoder", 0, true, OptionKind::setting, nullptr},
    {"gain", 0, true, OptionKind::setting, nullptr},
    {"lowpass", 0, true, OptionKind::setting, nullptr},
    {"start-index", 0, true, OptionKind::setting, nullptr},
    {"end-index", 0, true, OptionKind::setting, nullptr},
    {"loop", 0, false, OptionKind::setting, nullptr},
    {"trim", 0, false, OptionKind::setting, nullptr},
    {"from", 0, true, OptionKind::setting, nullptr},
    {"to", 0, true, OptionKind::setting, nullptr},
    {"smpl-loop", 0, true, OptionKind::setting, nullptr},
    {"fade-in", 0, true, OptionKind::setting, nullptr},
    {"fade-out", 0, true, OptionKind::setting, nullptr},
    {"normalise", 0, false, OptionKind::setting, nullptr},
    {"loop-fit", 0, false, OptionKind::setting, nullptr},
    {"output", 0, true, OptionKind::setting, nullptr},
    {"centre", 0, false, OptionKind::setting, nullptr},
    {"exact-rate", 0, false, OptionKind::setting, nullptr},
    {"list", 'l', true, OptionKind::list, nullptr},
    {"help", 'h', false, OptionKind::help, nullptr},
    {"version", 0, false, OptionKind::version, nullptr},
    {"registers", 0, false, OptionKind::tool, [](Options& o, const std::string&) { o.hardware.registers = true; }},
    {"base", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.hardware.base = addressOf("--base", v); }},
    {"table", 0, false, OptionKind::tool, [](Options& o, const std::string&) { o.hardware.table = true; }},
    {"export", 0, false, OptionKind::tool, [](Options& o, const std::string&) { o.hardware.exportLabels = true; }},
    {"bank-size", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.hardware.bankSize = unsignedOf("--bank-size", v, 64, 0x4000); }},
    {"banks", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.hardware.banks = unsignedOf("--banks", v, 1, 256); }},
    {"reserve-end", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.hardware.reserveEnd = unsignedOf("--reserve-end", v, 0, 0x3FC0); }},
    {"pack-tight", 0, false, OptionKind::tool, [](Options& o, const std::string&) { o.hardware.packTight = true; }},
    {"segment", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.hardware.segment = v; }},
    {"c-source", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.cSource = v; }},
    {"output-dir", 'o', true, OptionKind::tool, [](Options& o, const std::string& v) { o.outputDir = v; }},
    {"length-unit", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.layout.lengthUnit = unsignedOf("--length-unit", v, 1, UINT32_MAX); }},
    {"length-extra", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.layout.lengthExtra = unsignedOf("--length-extra", v, 0, UINT32_MAX); }},
    {"max-bytes", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.layout.maxBytes = unsignedOf("--max-bytes", v, 1, UINT32_MAX); }},
    {"align", 0, true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.layout.align = unsignedOf("--align", v, 1, 1u << 20); }},
    {"blob", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.blob = v; }},
    {"asm", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.assembly = v; }},
    {"asm-incbin", 0, false, OptionKind::tool, [](Options& o, const std::string&) { o.incbin = true; }},
    {"c-header", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.cHeader = v; }},
    {"json", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.json = v; }},
    {"depfile", 0, true, OptionKind::tool, [](Options& o, const std::string& v) { o.depfile = v; }},
    {"jobs", 'j', true, OptionKind::tool,
     [](Options& o, const std::string& v) { o.jobs = static_cast<unsigned>(unsignedOf("--jobs", v, 1, 1024)); }},
    {"quiet", 'q', false, OptionKind::tool, [](Options& o, const std::string&) { o.quiet = true; }},
    {"verbose", 'v', false, OptionKind::tool, [](Options& o, const std::string&) { o.verbose = true; }},
};

// An option word (and, where it takes one, its value) as given.
struct GivenOption {
    // Points into the static option table, so it stays valid for the whole run.
    const OptionRule* rule;
    // Empty for an option that takes no value, which the yes or no settings read as yes.
    std::string value;
};

// The command line's words into the options given, in order, and the files.
void readWords(int argc, const char* const* argv, std::vector<GivenOption>& given, std::vector<std::string>& files)
{
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // A lone "-" is too short to be an option and is taken as a file name. After "--" every
        // word is a file, which lets a name begin with a dash.
        if (optionsEnd || word.size() < 2 || word[0] != '-') {
            files.push_back(word);
            continue;
        }
        // Tested before the lookup, which would otherwise search for an option with an empty name.
        if (word == "--") {
            optionsEnd = true;
            continue;
        }
        const OptionRule* rule = nullptr;
        std::optional<std::string> value;
        if (word[1] == '-') {
            // The first equals sign parts name and value, so --blob=a=b gives blob the value a=b.
            const std::size_t equals = word.find('=');
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            // The search does not stop at a match, so of two rows with one name the later would
            // win; names and letters in the table have to be unique.
            for (const OptionRule& r : optionRules)
                rule = name == r.longName ? &r : rule;
            if (rule == nullptr)
                throw UsageError{"no option '" + word.substr(0, equals) + "'"};
            if (equals != std::string::npos) {
                if (!rule->value)
                    throw UsageError{"option '--" + name + "' takes no value"};
                value = word.substr(equals + 1);
            }
        } else {
            for (const OptionRule& r : optionRules)
                rule = word[1] == r.shortName ? &r : rule;
            if (rule == nullptr)
                throw UsageError{"no option '" + word.substr(0, 2) + "'"};
            // The rest of a short option's word is its value, so -p200 means 200. Short options
            // cannot be joined: -qv is refused because q takes no value.
            if (word.size() > 2) {
                if (!rule->value)
                    throw UsageError{"option '-" + std::string(1, word[1]) + "' takes no value"};
                value = word.substr(2);
            }
        }
        // Whether a value was given is what counts, not whether it is empty: --segment= passes on
        // empty text and does not use up the next word.
        if (rule->value && !value) {
            if (i + 1 >= argc)
                throw UsageError{"option '--" + std::string(rule->longName) + "' needs a value"};
            // The next word is taken as it is, even with a dash in front, so that --offset -300
            // works.
            value = argv[++i];
        }
        given.push_back(GivenOption{rule, value.value_or("")});
    }
}

// Each input's name: from the file's own unless given, each a label, none
// twice; and the checks an input's settings must pass before any is read.
void checkInputs(Options& options)
{
    // Maps each name to the path that took it first, which the message about a second use needs.
    std::map<std::string, std::string> taken;
    for (Input& input : options.inputs) {
        // The name is settled before the checks that follow, so a name made from the file's own is
        // held to the same rules as one given in a list.
        if (input.settings.name.empty())
            input.settings.name = labelOf(input.path);
        if (input.settings.name.empty())
            throw UsageError{input.path + ": its name is no label (letters, digits, _, -, spaces and dots, not first "
                                          "a digit); give one with name= in a list file"};
        // The reserved words matter only when options.labelled() holds; otherwise this check is
        // skipped and such a name is accepted.
        if (const std::string problem = options.labelled() ? labelProblem(input.settings.name) : std::string();
            !problem.empty())
            throw UsageError{input.path + ": its name " + input.settings.name + " " + problem +
                             "; give another with name= in a list file"};
        // emplace leaves an existing entry as it is, so at then points to the earlier input.
        const auto [at, fresh] = taken.emplace(input.settings.name, input.path);
        if (!fresh)
            throw UsageError{input.path + ": the name " + input.settings.name + " is " + at->second + "'s already"};
        if (options.hardware.registers || options.hardware.table) {
            const std::optional<sonbit_rate>& rate = input.settings.rate;
            // A rate given in hertz that is not tied to a table entry has a negative table number,
            // so it has no value for the rate register.
            if (!rate || rate->table < 0)
                throw UsageError{input.path + ": the rate register needs a rate of the hardware's table: give " +
                                 "--rate ntsc:N or pal:N (or rate= in a list file)"};
        }
        // An input with a rate has no pitch, since setting one clears the other, so the default
        // pitch takes its place for this check.
        const sonbit_encoding encoding = encodingOf(input, input.settings.pitch.value_or(SONBIT_DEFAULT_PITCH));
        sonbit_report report{};
        if (sonbit_encoding_check(&encoding, &report) != SONBIT_CONVERTED) {
            // An input named on the command line ends the run here. One from a list file keeps the
            // reason in its problem field instead, and the loop goes on to the next input.
            if (!input.listed)
                throw UsageError{input.path + ": " + report.reason};
            input.problem = report.reason;
        }
    }
}

} // namespace

// Returns false when the run is done already (--help, --version).
bool parseArguments(int argc, const char* const* argv, Options& options)
{
    std::vector<GivenOption> given;
    std::vector<std::string> files;
    // Unknown options and missing values are thrown from here, so they are reported even when
    // --help is also given.
    readWords(argc, argv, given, files);
    // The first of --help and --version answers, whatever else is given.
    for (const GivenOption& g : given) {
        // Done before any value is parsed, so --pitch abc --help still prints the help.
        if (g.rule->kind == OptionKind::help) {
            printHelp();
            return false;
        }
        if (g.rule->kind == OptionKind::version) {
            std::printf("sonbit-pack %s\n", sonbit_version_string());
            return false;
        }
    }
    // Settings first, so that list files take them as their defaults.
    std::set<std::string> settingsGiven;
    // Keeps names and values as typed for checkHardware, which must know whether an option was
    // given at all.
    std::vector<std::pair<std::string, std::string>> named;
    for (const GivenOption& g : given) {
        const std::string name = g.rule->longName;
        named.emplace_back(name, g.value);
        if (g.rule->kind == OptionKind::setting)
            setting(options.defaults, name, g.value, "--" + name, settingsGiven);
        else if (g.rule->kind == OptionKind::tool)
            g.rule->apply(options, g.value);
    }
    // --length-unit accepts no 0, so a unit of 0 here means the option was not given.
    if (options.layout.lengthExtra != 0 && options.layout.lengthUnit == 0)
        throw UsageError{"--length-extra needs --length-unit"};
    // The defaults have to make sense by themselves before any list is read. So --exact-rate with
    // no --rate is refused here, even if every list line would give a rate.
    checkFrames(options.defaults);
    checkHardware(options, named);
    // A second pass over the options, so that a setting typed after --list still reaches the
    // list's samples: --list a.txt --pitch 200 gives them 200.
    for (const GivenOption& g : given) {
        if (g.rule->kind == OptionKind::list)
            readList(options, g.value);
    }
    // Plain files come after all listed samples, wherever they stood on the command line. This
    // fixes the input order that the outputs follow. They are marked as not listed, which makes an
    // encoding problem in them end the run.
    for (const std::string& file : files)
        options.inputs.push_back(Input{file, options.defaults, false, {}});
    if (options.inputs.empty())
        throw UsageError{"no WAV_FILE given"};
    // Both checks come last because they go over the complete list of inputs, and duplicate names
    // can only be found across all of them.
    checkWrittenPaths(options);
    checkInputs(options);
    return true;
}

// The samples of a list file's text, with options' settings as their
// defaults.
void readListText(Options& options, const std::string& listPath, const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    // The number goes up for blank and comment lines too, so messages give the line an editor
    // shows.
    for (int number = 1; std::getline(lines, line); ++number) {
        try {
            const std::vector<std::string> words = wordsOf(line);
            if (words.empty())
                continue;
            // A relative path is taken from the list file's folder, not from the current one:
            // kick.wav in lists/a.txt becomes lists/kick.wav. The settings are a copy of the
            // defaults, so one line's keys do not reach the next.
            Input input{absolute(words[0]) ? words[0] : folderOf(listPath) + words[0], options.defaults, true, {}};
            // New for each line, so that a pitch here clashes only with a rate on the same line.
            std::set<std::string> given;
            for (std::size_t i = 1; i < words.size(); ++i) {
                // Split at the first equals sign, so a value may hold others.
                const std::size_t equals = words[i].find('=');
                if (equals == std::string::npos)
                    throw UsageError{"'" + words[i] + "' is no KEY=VALUE"};
                const std::string key = words[i].substr(0, equals);
                setting(input.settings, key, words[i].substr(equals + 1), key, given);
            }
            // Checked only after the line's last key, since from and to or rate and exact-rate may
            // come in either order. The defaults take part: with --from 100, a line saying to=50
            // is refused.
            checkFrames(input.settings);
            options.inputs.push_back(input);
        } catch (const UsageError& error) {
            // Puts the list's path and line number before the message, as in lists/a.txt:3:
            // followed by the reason.
            throw UsageError{listPath + ":" + std::to_string(number) + ": " + error.message};
        }
    }
}

// Gives the folder part with its separator kept, so that a file name can simply be added:
// lists/a.txt gives lists/, and a bare a.txt gives empty text, which leaves the added name as it
// is.
std::string folderOf(const std::string& path)
{
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

} // namespace sonbit::pack
