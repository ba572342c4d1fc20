#include "pack.h"

#include "output.h"
#include "platform.h"
#include "replace.h"
#include "sha256.h"

#include <sonbit/sonbit.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonbit::pack {

namespace {

std::string hexByte(std::uint8_t byte, const char* prefix)
{
    static const char digits[] = "0123456789abcdef";
    return std::string(prefix) + digits[byte >> 4] + digits[byte & 15];
}

// A name in a folder, with the folder's own separator: a folder written
// with backslashes alone (where they separate) goes on with one, any other
// with a slash, so that a path never mixes the two it did not already.
std::string joined(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == ".")
        return name;
    const char last = folder.back();
    if (last == '/' || (last == '\\' && backslashSeparates()))
        return folder + name;
    const bool backslashes =
        backslashSeparates() && folder.find('\\') != std::string::npos && folder.find('/') == std::string::npos;
    return folder + (backslashes ? "\\" : "/") + name;
}

std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A path as a make rule's word. Where backslashes separate folders, each
// is written as a slash, which make and Ninja read there too, so that a
// backslash only ever escapes.
std::string depfileWord(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '\\' && backslashSeparates())
            c = '/';
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

// A number as C and ca65 take a decimal with a point.
std::string decimal(double value, int places)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

// The table rate an input asked for, where it is one (named, or in Hz
// within 0.1% of one) and the output says so: named, or register values
// asked for.
const sonbit_rate* tableRateOf(const Options& options, const Input& input)
{
    const std::optional<sonbit_rate>& rate = input.settings.rate;
    const bool shown =
        rate && rate->table >= 0 && (rate->named != 0 || options.hardware.registers || options.hardware.table);
    return shown ? &*rate : nullptr;
}

// The load register's value that starts a part where its stream starts:
// the chip's 7-bit output level is twice the index.
std::uint64_t loadValue(const Part& part)
{
    return 2 * static_cast<std::uint64_t>(part.startIndex);
}

// The symbols an include or header defines for a part beyond its length:
// the rate's entry and PITCH, register values, bank. Each as NAME_KEY and
// its value; the comment says what it is.
struct Symbol {
    std::string key;
    std::uint64_t value;
    const char* comment;
    bool zeroPage; // exported as a byte (.importzp), else as a word (.import)
};

std::vector<Symbol> symbolsOf(const Options& options, const std::vector<Converted>& results, const Part& part)
{
    std::vector<Symbol> symbols;
    const Input& input = options.inputs[part.input];
    if (tableRateOf(options, input) != nullptr) {
        symbols.push_back({"RATE_INDEX", static_cast<std::uint64_t>(input.settings.rate->index),
                           "the entry of the rate table", true});
        symbols.push_back({"PITCH", static_cast<std::uint64_t>(results[part.input].pitch), "the PITCH it gave", false});
    }
    if (options.hardware.registers || options.hardware.table) {
        symbols.push_back({"ADDR", part.addressRegister, "the address register: (address - $C000) / 64", true});
        symbols.push_back({"LENGTH", part.lengthRegister, "the length register: (length - 1) / 16", true});
        symbols.push_back({"RATE", part.rateRegister, "the rate register: the rate's entry, $40 when it loops", true});
        symbols.push_back(
            {"LOAD", loadValue(part), "the load register: the level it starts from, 2 x its index", true});
    }
    if (options.hardware.banked())
        symbols.push_back({"BANK", part.bank, "the bank it lies in", part.bank < 256});
    return symbols;
}

// The rate a part plays at in words, for a comment: its entry, the table's
// rate, the PITCH and the rate that PITCH gives.
std::string rateComment(const Options& options, const std::vector<Converted>& results, const Part& part)
{
    const Input& input = options.inputs[part.input];
    const sonbit_rate* rate = tableRateOf(options, input);
    if (rate == nullptr)
        return {};
    const std::string entry = std::string(sonbit_rate_table_name(rate->table)) + ":" + std::to_string(rate->index) +
                              " is " + decimal(sonbit_table_rate(rate->table, rate->index), 3) + " Hz; ";
    if (input.settings.exactRate)
        return entry + "the source is resampled to " + decimal(results[part.input].outputRate, 3) + " Hz exactly";
    return entry + "PITCH " + std::to_string(results[part.input].pitch) + " plays the source at " +
           decimal(results[part.input].outputRate, 3) + " Hz";
}

constexpr const char* tableLabel = "sonbit_samples";

std::string units(const Part& part, const PackLayout& layout)
{
    return std::to_string((part.bytes.size() - layout.lengthExtra) / layout.lengthUnit);
}

std::string segmentOf(const Options& options, std::uint64_t bank)
{
    std::string name = options.hardware.segment;
    const std::size_t hash = name.find('#');
    if (hash != std::string::npos)
        name.replace(hash, 1, std::to_string(bank));
    return name;
}

// In banks, each bank's parts in the order they lie there; otherwise in
// input order, which is the blob's.
std::vector<const Part*> placedOrder(const std::vector<const Part*>& parts, const Options& options)
{
    std::vector<const Part*> order = parts;
    if (options.hardware.banked())
        std::stable_sort(order.begin(), order.end(), [](const Part* a, const Part* b) {
            return a->bank != b->bank ? a->bank < b->bank : a->bankAt < b->bankAt;
        });
    return order;
}

std::string assemblyText(const std::vector<const Part*>& parts, const Options& options,
                         const std::vector<Converted>& results)
{
    std::string text = std::string("; Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as ca65 source. Made again by the build; not to be edited.\n";
    std::uint64_t segment = UINT64_MAX;
    for (const Part* part : placedOrder(parts, options)) {
        if (options.hardware.banked() && part->bank != segment) {
            segment = part->bank;
            text += "\n.segment \"" + segmentOf(options, segment) + "\"\n";
        }
        text += "\n";
        if (options.layout.align > 1)
            text += ".align " + std::to_string(options.layout.align) + ", " + hexByte(idleByte, "$") +
                    " ; the gap holds the idle pattern, as in the blob\n";
        text += part->name + ":\n";
        if (options.incbin) {
            text += ".incbin \"" + part->path + "\"\n";
        } else {
            for (std::size_t i = 0; i < part->bytes.size(); i += 16) {
                text += ".byte ";
                for (std::size_t j = i; j < std::min(part->bytes.size(), i + 16); ++j) {
                    if (j != i)
                        text += ',';
                    text += hexByte(part->bytes[j], "$");
                }
                text += "\n";
            }
        }
        text += part->name + "_LEN = " + std::to_string(part->bytes.size()) + "\n";
        if (options.layout.lengthUnit != 0)
            text += part->name + "_UNITS = " + units(*part, options.layout) + "\n";
        if (const std::string rate = rateComment(options, results, *part); !rate.empty())
            text += "; " + rate + "\n";
        for (const Symbol& symbol : symbolsOf(options, results, *part))
            text +=
                part->name + "_" + symbol.key + " = " + std::to_string(symbol.value) + " ; " + symbol.comment + "\n";
        if (options.hardware.exportLabels) {
            // Each with its size, whatever its value: the labels, lengths and
            // PITCH as words (.import), the register values as bytes
            // (.importzp).
            text += ".export " + part->name + ":abs, " + part->name + "_LEN:abs";
            if (options.layout.lengthUnit != 0)
                text += ", " + part->name + "_UNITS:abs";
            for (const Symbol& symbol : symbolsOf(options, results, *part))
                text += ", " + part->name + "_" + symbol.key + (symbol.zeroPage ? ":zp" : ":abs");
            text += "\n";
        }
    }
    if (options.hardware.table) {
        // In a read-only segment of its own, whatever segment includes
        // this: a record a sample, in input order.
        text += std::string("\n.pushseg\n.segment \"RODATA\"\n") + tableLabel +
                ": ; a record a sample, in input order: address, length and rate register values, bank\n";
        for (const Part* part : parts)
            text += ".byte " + part->name + "_ADDR, " + part->name + "_LENGTH, " + part->name + "_RATE, " +
                    std::to_string(part->bank) + " ; " + part->name + "\n";
        text += std::string(tableLabel) + "_COUNT = " + std::to_string(parts.size()) + "\n.export " + tableLabel +
                ":abs, " + tableLabel + "_COUNT" + (parts.size() < 256 ? ":zp" : ":abs") + "\n.popseg\n";
    }
    return text;
}

// The arrays as C definitions: static in the header, or once in the
// --c-source file with the header declaring them.
std::string arrayText(const Part& part, const Options& options, bool definition, bool once)
{
    const bool aligned = options.layout.align > 1;
    const std::string section = definition && options.hardware.banked()
                                    ? "SONBIT_PACK_SECTION(\"" + segmentOf(options, part.bank) + "\") "
                                    : "";
    std::string text = section + (aligned && definition ? "SONBIT_PACK_ALIGN " : "") +
                       (once ? (definition ? "" : "extern ") : "static ") + "const unsigned char " + part.name + "[" +
                       std::to_string(std::max<std::size_t>(part.bytes.size(), 1)) + "]";
    if (!definition)
        return text + ";\n";
    text += " = {";
    for (std::size_t i = 0; i < part.bytes.size(); ++i)
        text += std::string(i % 16 == 0 ? "\n    " : " ") + hexByte(part.bytes[i], "0x") + ",";
    return text + "\n};\n";
}

// Where the C definitions have come to, for cc65, which aligns no object:
// the bank whose segment is open, where its last array ends, the gaps made.
struct CPlace {
    bool open = false;
    std::uint64_t bank = 0;
    std::uint64_t end = 0;
    unsigned gaps = 0;
};

// What comes before a part's definition for cc65: with banks, its bank's
// segment named by pragma as the include's .segment does; where the blob
// has a gap before it, an array of the idle pattern as long, so the
// segment holds the blob's bytes. Other compilers read none of it. Defined
// once (--c-source), a gap has external linkage, which cc65 does not warn
// of as unused.
std::string cPlaceBefore(const Options& options, CPlace& place, const Part& part, bool once)
{
    std::string text;
    const bool banked = options.hardware.banked();
    if (banked && (!place.open || part.bank != place.bank)) {
        if (place.open)
            text += "#ifdef __CC65__\n#pragma rodata-name (pop)\n#endif\n";
        text += "#ifdef __CC65__\n#pragma rodata-name (push, \"" + segmentOf(options, part.bank) + "\")\n#endif\n";
        place = CPlace{true, part.bank, 0, place.gaps};
    }
    assert(part.bankAt >= place.end);
    const std::uint64_t gap = part.bankAt - place.end;
    if (gap != 0) {
        text += std::string("#ifdef __CC65__\n") + (once ? "" : "static ") + "const unsigned char sonbit_pack_gap_" +
                std::to_string(place.gaps++) + "[" + std::to_string(gap) + "] = {";
        for (std::uint64_t i = 0; i < gap; ++i)
            text += std::string(i % 16 == 0 ? "\n    " : " ") + hexByte(idleByte, "0x") + ",";
        text += "\n};\n#endif\n";
    }
    place.end = part.bankAt + part.bytes.size();
    return text;
}

// What closes the definitions for cc65: the last bank's segment.
std::string cPlaceEnd(const CPlace& place)
{
    return place.open ? "#ifdef __CC65__\n#pragma rodata-name (pop)\n#endif\n" : "";
}

std::string tableText(const std::vector<const Part*>& parts, bool definition, bool once)
{
    std::string text = std::string(once ? (definition ? "" : "extern ") : "static ") + "const sonbit_pack_sample " +
                       tableLabel + "[" + std::to_string(parts.size()) + "]";
    if (!definition)
        return text + ";\n";
    text += " = {\n";
    for (const Part* part : parts)
        text += "    {" + part->name + "_ADDR, " + part->name + "_LENGTH, " + part->name + "_RATE, " +
                std::to_string(part->bank) + ", " + part->name + ", " + part->name + "_LEN},\n";
    return text + "};\n";
}

std::string headerText(const std::vector<const Part*>& parts, const Options& options,
                       const std::vector<Converted>& results)
{
    const bool once = !options.cSource.empty();
    std::string text = std::string("/* Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as C arrays. Made again by the build; not to be edited. */\n"
                       "#ifndef SONBIT_PACK_STREAMS\n#define SONBIT_PACK_STREAMS\n";
    if (options.layout.align > 1) {
        // cc65 aligns no object: its linker's config aligns the segment,
        // and the gaps between the arrays keep the blob's places.
        const std::string align = std::to_string(options.layout.align);
        text += "#if defined(__cplusplus)\n#define SONBIT_PACK_ALIGN alignas(" + align +
                ")\n#elif defined(__CC65__)\n#define SONBIT_PACK_ALIGN\n"
                "#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L\n#define SONBIT_PACK_ALIGN _Alignas(" +
                align + ")\n#elif defined(__GNUC__)\n#define SONBIT_PACK_ALIGN __attribute__((aligned(" + align +
                ")))\n#else\n#define SONBIT_PACK_ALIGN\n#endif\n";
    }
    if (options.hardware.banked())
        text += "/* Each bank's arrays go in its segment: by pragma for cc65; define SONBIT_PACK_SECTION(segment) as\n"
                "   your compiler's section attribute to place them elsewhere. */\n"
                "#ifndef SONBIT_PACK_SECTION\n#define SONBIT_PACK_SECTION(segment)\n#endif\n";
    CPlace place;
    for (const Part* part : placedOrder(parts, options)) {
        text += "\n#define " + part->name + "_LEN " + std::to_string(part->bytes.size()) + "\n";
        if (options.layout.lengthUnit != 0)
            text += "#define " + part->name + "_UNITS " + units(*part, options.layout) + "\n";
        if (const std::string rate = rateComment(options, results, *part); !rate.empty())
            text += "/* " + rate + " */\n#define " + part->name + "_RATE_HZ " +
                    decimal(results[part->input].outputRate, 3) + "\n";
        for (const Symbol& symbol : symbolsOf(options, results, *part))
            text += "#define " + part->name + "_" + symbol.key + " " + std::to_string(symbol.value) + "\n";
        if (!once)
            text += cPlaceBefore(options, place, *part, false);
        text += arrayText(*part, options, !once, once);
    }
    text += cPlaceEnd(place);
    if (options.hardware.table)
        text += std::string("\n/* A record a sample, in input order: what a driver writes to the chip. */\n") +
                "typedef struct sonbit_pack_sample {\n    unsigned char address, length, rate, bank;\n" +
                "    const unsigned char* data;\n    unsigned long bytes;\n} sonbit_pack_sample;\n#define " +
                tableLabel + "_COUNT " + std::to_string(parts.size()) + "\n" + tableText(parts, !once, once);
    return text + "\n#endif\n";
}

// The --c-source file: the header's arrays, defined once.
std::string sourceText(const std::vector<const Part*>& parts, const Options& options)
{
    const std::size_t slash = options.cHeader.find_last_of("/\\");
    std::string text = std::string("/* Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as C arrays, defined once. Made again by the build; not to be "
                       "edited. */\n#include \"" +
                       (slash == std::string::npos ? options.cHeader : options.cHeader.substr(slash + 1)) + "\"\n";
    CPlace place;
    for (const Part* part : placedOrder(parts, options)) {
        text += '\n';
        text += cPlaceBefore(options, place, *part, true);
        text += arrayText(*part, options, true, true);
    }
    text += cPlaceEnd(place);
    if (options.hardware.table) {
        text += '\n';
        text += tableText(parts, true, true);
    }
    return text;
}

// The gains --gain auto searched, where it did.
std::string gainRange(const Converted& r)
{
    if (!r.gainSearched)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, ", \"gainSearched\": [%.2f, %.2f]", r.gainLow, r.gainHigh);
    return text;
}

// The encoding's fields of a manifest entry.
std::string encodingJson(const SampleSettings& s, const Converted& r, const Part& part)
{
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ", \"gainDb\": %.2f, \"quality\": %.2f", part.encoded.gain_db,
                  part.encoded.quality_db);
    // Where the optimal search measured below the greedy stream at the same
    // gain, the greedy stream is the one written, and the manifest says so.
    const bool kept =
        s.encoding.encoder == SONBIT_ENCODER_OPTIMAL && part.encoded.encoder_used == SONBIT_ENCODER_GREEDY;
    return std::string(", \"encoder\": \"") + sonbit_encoder_name(s.encoding.encoder) + "\"" +
           (kept ? ", \"encoderUsed\": \"greedy\"" : "") +
           ", \"gainAuto\": " + (s.encoding.gain_auto != 0 ? "true" : "false") + gainRange(r) + numbers +
           ", \"clipped\": " + std::to_string(part.encoded.clipped) + ", \"lowpassHz\": " +
           (s.encoding.lowpass_hz == 0 ? std::string("null") : std::to_string(s.encoding.lowpass_hz)) +
           ", \"startIndex\": " + std::to_string(s.encoding.start_index) + ", \"endIndex\": " +
           (s.encoding.end_index == SONBIT_NO_END_INDEX ? std::string("null") : std::to_string(s.encoding.end_index)) +
           ", \"loop\": " + (s.encoding.loop != 0 ? "true" : "false") +
           ", \"trim\": " + (s.encoding.trim != 0 ? "true" : "false") +
           ", \"trimmedStart\": " + std::to_string(part.encoded.trimmed_start) +
           ", \"trimmedEnd\": " + std::to_string(part.encoded.trimmed_end) + ", \"output\": \"" +
           sonbit_output_name(s.hearing.output) + "\", \"centre\": " +
           (s.hearing.centre != 0 ? "true, \"sourceMiddle\": " + std::to_string(r.sourceMiddle) : "false");
}

// The manifest's fields beyond today's: the frames converted, the split
// loop, an exact rate, the table rate, register values and bank, each
// where it is asked for.
std::string hardwareJson(const Options& options, const std::vector<Converted>& results, const Part& part)
{
    const Input& input = options.inputs[part.input];
    const SampleSettings& s = input.settings;
    std::string text;
    if (s.from != 0 || s.to != SONBIT_TO_END)
        text += ", \"from\": " + std::to_string(s.from) +
                ", \"to\": " + (s.to == SONBIT_TO_END ? std::string("null") : std::to_string(s.to));
    if (s.fadeIn != 0 || s.fadeOut != 0)
        text += ", \"fadeIn\": " + std::to_string(s.fadeIn) + ", \"fadeOut\": " + std::to_string(s.fadeOut);
    if (s.normalise)
        text += ", \"normalise\": true";
    if (results[part.input].split)
        text += std::string(", \"smplLoop\": \"") + (part.loops ? "loop" : "intro") + "\"";
    if (!results[part.input].loopIgnored.empty())
        text += ", \"smplLoopIgnored\": " + jsonText(results[part.input].loopIgnored);
    if (results[part.input].loopFitted && part.loops)
        text += ", \"loopFit\": {\"samples\": " + decimal(results[part.input].loopSamples, 3) +
                ", \"fittedSamples\": " + decimal(results[part.input].loopFitSamples, 0) +
                ", \"cents\": " + decimal(results[part.input].loopFitCents, 2) + "}";
    if (s.exactRate)
        text += ", \"exactRate\": true";
    if (const sonbit_rate* rate = tableRateOf(options, input)) {
        text += std::string(", \"rateTable\": \"") + sonbit_rate_table_name(rate->table) +
                "\", \"rateIndex\": " + std::to_string(rate->index) +
                ", \"tableRate\": " + decimal(sonbit_table_rate(rate->table, rate->index), 3) + ", \"rateAsked\": " +
                (rate->named != 0 ? std::string("\"table\"") : "\"hz\", \"rateHz\": " + decimal(rate->hz, 3));
    }
    if (options.hardware.registers || options.hardware.table)
        text += ", \"address\": " + std::to_string(options.hardware.base + part.bankAt) +
                ", \"addressRegister\": " + std::to_string(part.addressRegister) +
                ", \"lengthRegister\": " + std::to_string(part.lengthRegister) +
                ", \"rateRegister\": " + std::to_string(part.rateRegister) +
                ", \"loadRegister\": " + std::to_string(loadValue(part));
    if (options.hardware.registers || options.hardware.table || results[part.input].split)
        text += std::string(", \"loops\": ") + (part.loops ? "true" : "false");
    if (options.hardware.banked())
        text += ", \"bank\": " + std::to_string(part.bank) + ", \"bankOffset\": " + std::to_string(part.bankAt);
    return text;
}

std::string manifestText(const Options& options, const std::vector<Converted>& results)
{
    std::string text = std::string("{\n  \"tool\": \"sonbit-pack ") + sonbit_version_string() + "\",\n";
    if (!options.blob.empty())
        text += "  \"blob\": " + jsonText(options.blob) + ",\n";
    text += "  \"samples\": [";
    bool first = true;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Converted& r = results[i];
        if (!r.ok)
            continue;
        const Input& input = options.inputs[i];
        for (std::size_t p = 0; p < r.parts.size(); ++p) {
            const Part& part = r.parts[p];
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.3f", r.outputRate);
            text += std::string(first ? "\n" : ",\n") + "    {\"name\": " + jsonText(part.name) +
                    ", \"source\": " + jsonText(input.path) + ", \"part\": " + std::to_string(p) +
                    ", \"parts\": " + std::to_string(r.parts.size()) +
                    ", \"sourceRate\": " + std::to_string(r.sourceRate) + ", \"channel\": " +
                    (input.settings.channel < 0 ? std::string("\"mix\"") : std::to_string(input.settings.channel + 1)) +
                    ", \"prepared\": " + (r.prepared ? "true" : "false") + ", \"pitch\": " + std::to_string(r.pitch) +
                    ", \"outputRate\": " + rate + ", \"offset\": " + std::to_string(input.settings.encoding.offset) +
                    ", \"bytes\": " + std::to_string(part.rawBytes) +
                    ", \"paddedBytes\": " + std::to_string(part.bytes.size()) + ", \"file\": " + jsonText(part.path) +
                    (options.blob.empty() ? "" : ", \"blobOffset\": " + std::to_string(part.blobAt)) +
                    ", \"fromIndex\": " + std::to_string(part.startIndex) +
                    ", \"finalIndex\": " + std::to_string(part.finalIndex) + encodingJson(input.settings, r, part) +
                    hardwareJson(options, results, part) + ", \"sha256\": \"" +
                    sha256(std::string_view(reinterpret_cast<const char*>(part.bytes.data()), part.bytes.size())) +
                    "\"}";
            first = false;
        }
    }
    return text + "\n  ]\n}\n";
}

// What a shared output is written from: every placed part in input order,
// the results, and the outputs written before it.
struct Placed {
    const Options& options;
    const std::vector<Converted>& results;
    const std::vector<const Part*>& parts;
    const std::vector<std::string>& written;
};

// Every stream where it lies: in banks, whole banks of the idle pattern
// around them.
std::string blobText(const Placed& p)
{
    std::string blob;
    const std::uint64_t bankSize = p.options.hardware.bankSize;
    if (bankSize != 0) {
        std::uint64_t banks = 0;
        for (const Part* part : p.parts)
            banks = std::max(banks, part->bank + 1);
        blob.assign(static_cast<std::size_t>(banks * bankSize), static_cast<char>(idleByte));
        for (const Part* part : p.parts)
            std::copy(part->bytes.begin(), part->bytes.end(), blob.begin() + static_cast<std::ptrdiff_t>(part->blobAt));
        return blob;
    }
    for (const Part* part : p.parts) {
        blob.resize(static_cast<std::size_t>(part->blobAt), static_cast<char>(idleByte));
        blob.append(part->bytes.begin(), part->bytes.end());
    }
    return blob;
}

// Every output on every input and list file, so that a changed WAV file
// makes the build run again.
std::string depfileText(const Placed& p)
{
    // Appended a word at a time (GCC 12 at -O3 mistakes a temporary's
    // concatenation here for an overlapping copy).
    std::string rule;
    const auto word = [&](const std::string& path, bool spaced) {
        if (spaced)
            rule += ' ';
        rule += depfileWord(path);
    };
    for (const std::string& output : p.written)
        word(output, !rule.empty());
    rule += ':';
    for (const Input& input : p.options.inputs)
        word(input.path, true);
    for (const std::string& list : p.options.listFiles)
        word(list, true);
    rule += '\n';
    return rule;
}

// The outputs that name every sample, in the order they are written: a new
// output format is one entry here (its option sets the path) and its
// function. The depfile comes last, for it names the others.
struct SharedWriter {
    std::string Options::*path;
    std::string (*text)(const Placed&);
};
const SharedWriter sharedWriters[] = {
    {&Options::blob, blobText},
    {&Options::assembly, [](const Placed& p) { return assemblyText(p.parts, p.options, p.results); }},
    {&Options::cHeader, [](const Placed& p) { return headerText(p.parts, p.options, p.results); }},
    {&Options::cSource, [](const Placed& p) { return sourceText(p.parts, p.options); }},
    {&Options::json, [](const Placed& p) { return manifestText(p.options, p.results); }},
    {&Options::depfile, depfileText},
};

} // namespace

std::string streamPath(const Options& options, const std::string& name)
{
    return joined(options.outputDir, name + ".pcm");
}

bool streamsWrittenEarly(const Options& options)
{
    if (options.hardware.placed())
        return false; // the set may not fit: nothing is written then
    std::set<std::string> names;
    for (const Input& input : options.inputs) {
        names.insert(input.settings.name);
        // An end a file may not reach is a usage error before anything is
        // written.
        if (!input.listed &&
            (input.settings.encoding.end_index != SONBIT_NO_END_INDEX || input.settings.encoding.loop != 0))
            return false;
    }
    // A part's name (NAME_0, NAME_intro, ...) or a symbol (NAME_LEN,
    // NAME_RATE_INDEX) that may be another sample's name is an error before
    // anything is written.
    for (const std::string& name : names) {
        for (std::size_t cut = name.find('_', 1); cut != std::string::npos; cut = name.find('_', cut + 1)) {
            if (names.count(name.substr(0, cut)) != 0)
                return false;
        }
    }
    return true;
}

std::string writeOutput(const std::string& path, std::string_view contents, Writing& writing, bool& attempted,
                        bool* refused)
{
    attempted = false;
    if (refused != nullptr)
        *refused = false;
    // The folders it goes in are made as needed, as a build expects (each
    // once a run).
    const std::string folder = folderOf(path);
    bool newFolder = false;
    if (!folder.empty()) {
        const std::lock_guard<std::mutex> lock(writing.mutex);
        const auto known = writing.folders.find(folder);
        if (known == writing.folders.end()) {
            if (!makeFolders(folder.c_str(), &newFolder))
                return systemMessage(errno);
            writing.folders.emplace(folder, newFolder);
        } else {
            newFolder = known->second;
        }
    }
    // An output that holds these bytes already (a build run again over a
    // sample that did not change) is only touched.
    bool guarded = false;
    std::string why = writeWhole(
        path.c_str(), ".sonbit-pack",
        [&](std::FILE* out) {
            // One write of the whole, not the stream's blocks.
            std::setvbuf(out, nullptr, _IONBF, 0);
            return writeBytesTo(out, contents.data(), contents.size());
        },
        writing.guard, false, &guarded, &contents, newFolder);
    attempted = true;
    if (refused != nullptr)
        *refused = guarded;
    return why;
}

namespace {

// The run's status so far: 1 once any output failed.
struct Failures {
    int status = 0;
    void failed(const std::string& what, const std::string& reason)
    {
        std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), reason.c_str());
        status = 1;
    }
};

// Where every stream goes, and the parts in input order into placing; a
// part's name that another sample already has, or that is a symbol another
// part's name makes (kick_LEN beside kick, which would be defined twice in
// the include and the header), is an error before anything is written:
// 2, else 0. A sample that failed is said here.
int partsToPlace(const Options& options, std::vector<Converted>& results, std::vector<Part*>& placing,
                 Failures& failures)
{
    std::map<std::string, std::string> names;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].ok) {
            failures.failed(options.inputs[i].path, results[i].reason);
            continue;
        }
        for (Part& part : results[i].parts) {
            const auto [at, fresh] = names.emplace(part.name, options.inputs[i].path);
            if (!fresh) {
                std::fprintf(stderr, "%s: %s: the name %s is %s's already\nTry 'sonbit-pack --help'.\n", program,
                             options.inputs[i].path.c_str(), part.name.c_str(), at->second.c_str());
                return 2;
            }
            part.path = streamPath(options, part.name);
            part.input = i;
            placing.push_back(&part);
        }
    }
    std::set<std::string> partNames;
    for (const auto& entry : names)
        partNames.insert(entry.first);
    for (const auto& [name, path] : names) {
        if (const std::string owner = options.labelled() ? symbolOwner(name, partNames) : std::string();
            !owner.empty()) {
            std::fprintf(stderr,
                         "%s: %s: the name %s is a symbol that %s (%s) makes; give another with name= in a list "
                         "file\nTry 'sonbit-pack --help'.\n",
                         program, path.c_str(), name.c_str(), owner.c_str(), names.at(owner).c_str());
            return 2;
        }
    }
    return 0;
}

// With --verbose, what each bank (or the one window) holds.
void sayBanks(const Options& options, const std::vector<Bank>& banks)
{
    if (options.verbose && options.hardware.banked()) {
        for (std::size_t b = 0; b < banks.size(); ++b)
            std::printf("bank %zu (%s): %llu bytes used, %llu free\n", b, segmentOf(options, b).c_str(),
                        static_cast<unsigned long long>(banks[b].used),
                        static_cast<unsigned long long>(banks[b].room - banks[b].used));
    } else if (options.verbose && !banks.empty()) {
        std::printf("window: %llu bytes used, %llu free\n", static_cast<unsigned long long>(banks[0].used),
                    static_cast<unsigned long long>(banks[0].room - banks[0].used));
    }
}

// No output goes over a WAV file or an input of the run (a list file too),
// whatever link leads there. Each is checked before it is written (by its
// worker, or here before anything is): a refused stream is that sample's
// failure (its path into refusedParts), and the shared outputs, which
// would name it, are then not written at all. True when any was refused.
bool refuseGuarded(const Options& options, const std::vector<Converted>& results, const std::vector<const Part*>& parts,
                   const Writing& writing, std::set<std::string>& refusedParts, Failures& failures)
{
    std::vector<std::string> shared;
    for (const SharedWriter& writer : sharedWriters) {
        if (!(options.*writer.path).empty())
            shared.push_back(options.*writer.path);
    }
    bool refused = false;
    for (const Part* part : parts) {
        const std::string why = results[part->input].writtenEarly ? (part->refused ? part->failure : std::string())
                                                                  : guardProblem(part->path.c_str(), writing.guard);
        if (!why.empty()) {
            failures.failed(part->path, why);
            refusedParts.insert(part->path);
            refused = true;
        }
    }
    for (const std::string& path : shared) {
        if (const std::string why = guardProblem(path.c_str(), writing.guard); !why.empty()) {
            failures.failed(path, why);
            refused = true;
        }
    }
    if (refused && !shared.empty())
        std::fprintf(stderr, "%s: no shared output written (blob, include, header, manifest, depfile)\n", program);
    return refused;
}

// With --verbose, what a part is and what was done to its sample.
void sayPart(const Options& options, const Converted& result, std::size_t input, const Part& part)
{
    if (!options.verbose)
        return;
    std::printf("%s: %s, pitch %d, %" PRIu64 " bytes (%zu padded), final index %d\n", part.path.c_str(),
                options.inputs[input].path.c_str(), result.pitch, part.rawBytes, part.bytes.size(), part.finalIndex);
    if (!result.loopIgnored.empty())
        std::printf("%s: %s\n", options.inputs[input].path.c_str(), result.loopIgnored.c_str());
    if (result.loopFitted && part.loops)
        std::printf("%s: the loop fitted from %.3f to %.0f samples a pass: %+.2f cents\n", part.path.c_str(),
                    result.loopSamples, result.loopFitSamples, result.loopFitCents);
}

} // namespace

int writeOutputs(const Options& options, std::vector<Converted>& results, Writing& writing)
{
    Failures failures;
    std::vector<Part*> placing;
    if (const int named = partsToPlace(options, results, placing, failures); named != 0)
        return named;
    // Where each lies; a set that does not fit, or a part the registers
    // cannot name, writes nothing.
    std::vector<Bank> banks;
    if (const int placed = placeParts(options, placing, banks); placed != 0)
        return placed;
    sayBanks(options, banks);
    const std::vector<const Part*> parts(placing.begin(), placing.end());
    std::set<std::string> refusedParts;
    const bool refused = refuseGuarded(options, results, parts, writing, refusedParts, failures);
    // Each output whole or not at all: written beside its target, renamed.
    std::vector<std::string> outputs;
    const auto write = [&](const std::string& path, std::string_view contents) {
        bool attempted = false;
        if (const std::string why = writeOutput(path, contents, writing, attempted); !why.empty())
            failures.failed(path, why);
        if (attempted)
            outputs.push_back(path);
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        for (const Part& part : results[i].parts) {
            if (refusedParts.count(part.path) != 0)
                continue;
            if (results[i].writtenEarly) {
                // Its worker wrote it: what happened, said in input order.
                if (!part.failure.empty())
                    failures.failed(part.path, part.failure);
                if (part.written)
                    outputs.push_back(part.path);
            } else {
                // (The bytes as they lie: a stream is written from its part, not a copy.)
                write(part.path, std::string_view(reinterpret_cast<const char*>(part.bytes.data()), part.bytes.size()));
            }
            sayPart(options, results[i], i, part);
        }
    }
    if (refused)
        return failures.status;
    const Placed placed{options, results, parts, outputs};
    for (const SharedWriter& writer : sharedWriters) {
        if (!(options.*writer.path).empty())
            write(options.*writer.path, writer.text(placed));
    }
    return failures.status;
}

} // namespace sonbit::pack
