#include "pack.h"

#include "output.h"
#include "platform.h"
#include "replace.h"
#include "sha256.h"

#include <sonbit/sonbit.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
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

std::string joined(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == ".")
        return name;
    const char last = folder.back();
    return folder + (last == '/' || last == '\\' ? "" : "/") + name;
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

std::string depfileWord(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (c == ' ' || c == '#' || c == '\\')
            out += '\\';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out;
}

std::string units(const Part& part, const PackLayout& layout)
{
    return std::to_string((part.bytes.size() - layout.lengthExtra) / layout.lengthUnit);
}

std::string assemblyText(const std::vector<const Part*>& parts, const Options& options)
{
    std::string text = std::string("; Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as ca65 source. Made again by the build; not to be edited.\n";
    for (const Part* part : parts) {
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
    }
    return text;
}

std::string headerText(const std::vector<const Part*>& parts, const Options& options)
{
    std::string text = std::string("/* Made by sonbit-pack ") + sonbit_version_string() +
                       ": the 1-bit streams as C arrays. Made again by the build; not to be edited. */\n"
                       "#ifndef SONBIT_PACK_STREAMS\n#define SONBIT_PACK_STREAMS\n";
    const bool aligned = options.layout.align > 1;
    if (aligned)
        text += "#ifdef __cplusplus\n#define SONBIT_PACK_ALIGN alignas(" + std::to_string(options.layout.align) +
                ")\n#else\n#define SONBIT_PACK_ALIGN _Alignas(" + std::to_string(options.layout.align) + ")\n#endif\n";
    for (const Part* part : parts) {
        text += "\n#define " + part->name + "_LEN " + std::to_string(part->bytes.size()) + "\n";
        if (options.layout.lengthUnit != 0)
            text += "#define " + part->name + "_UNITS " + units(*part, options.layout) + "\n";
        text += std::string(aligned ? "SONBIT_PACK_ALIGN " : "") + "static const unsigned char " + part->name + "[" +
                std::to_string(std::max<std::size_t>(part->bytes.size(), 1)) + "] = {";
        for (std::size_t i = 0; i < part->bytes.size(); ++i)
            text += std::string(i % 16 == 0 ? "\n    " : " ") + hexByte(part->bytes[i], "0x") + ",";
        text += "\n};\n";
    }
    return text + "\n#endif\n";
}

// The encoding's fields of a manifest entry.
std::string encodingJson(const SampleSettings& s, const Converted& r)
{
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ", \"gainDb\": %.2f, \"quality\": %.2f", r.encoded.gain_db,
                  r.encoded.quality_db);
    return std::string(", \"encoder\": \"") + sonbit_encoder_name(s.encoding.encoder) +
           "\", \"gainAuto\": " + (s.encoding.gain_auto != 0 ? "true" : "false") + numbers +
           ", \"clipped\": " + std::to_string(r.encoded.clipped) + ", \"lowpassHz\": " +
           (s.encoding.lowpass_hz == 0 ? std::string("null") : std::to_string(s.encoding.lowpass_hz)) +
           ", \"startIndex\": " + std::to_string(s.encoding.start_index) + ", \"endIndex\": " +
           (s.encoding.end_index == SONBIT_NO_END_INDEX ? std::string("null") : std::to_string(s.encoding.end_index)) +
           ", \"loop\": " + (s.encoding.loop != 0 ? "true" : "false") +
           ", \"trim\": " + (s.encoding.trim != 0 ? "true" : "false") +
           ", \"trimmedStart\": " + std::to_string(r.encoded.trimmed_start) +
           ", \"trimmedEnd\": " + std::to_string(r.encoded.trimmed_end);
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
                    ", \"finalIndex\": " + std::to_string(part.finalIndex) + encodingJson(input.settings, r) +
                    ", \"sha256\": \"" + sha256(std::string(part.bytes.begin(), part.bytes.end())) + "\"}";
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

std::string blobText(const Placed& p)
{
    std::string blob;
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
    std::string rule;
    for (const std::string& output : p.written)
        rule += (rule.empty() ? "" : " ") + depfileWord(output);
    rule += ":";
    for (const Input& input : p.options.inputs)
        rule += " " + depfileWord(input.path);
    for (const std::string& list : p.options.listFiles)
        rule += " " + depfileWord(list);
    return rule + "\n";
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
    {&Options::assembly, [](const Placed& p) { return assemblyText(p.parts, p.options); }},
    {&Options::cHeader, [](const Placed& p) { return headerText(p.parts, p.options); }},
    {&Options::json, [](const Placed& p) { return manifestText(p.options, p.results); }},
    {&Options::depfile, depfileText},
};

} // namespace

int writeOutputs(const Options& options, std::vector<Converted>& results)
{
    int status = 0;
    const auto failed = [&](const std::string& what, const std::string& reason) {
        std::fprintf(stderr, "%s: %s: %s\n", program, what.c_str(), reason.c_str());
        status = 1;
    };
    // Where every stream goes, and the parts in input order; a part's name
    // that another sample already has is an error before anything is written.
    std::vector<const Part*> parts;
    std::map<std::string, std::string> names;
    std::uint64_t blobAt = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].ok) {
            failed(options.inputs[i].path, results[i].reason);
            continue;
        }
        for (Part& part : results[i].parts) {
            const auto [at, fresh] = names.emplace(part.name, options.inputs[i].path);
            if (!fresh) {
                std::fprintf(stderr, "%s: %s: the name %s is %s's already\nTry 'sonbit-pack --help'.\n", program,
                             options.inputs[i].path.c_str(), part.name.c_str(), at->second.c_str());
                return 2;
            }
            part.path = joined(options.outputDir, part.name + ".pcm");
            blobAt = (blobAt + options.layout.align - 1) / options.layout.align * options.layout.align;
            part.blobAt = blobAt;
            blobAt += part.bytes.size();
            parts.push_back(&part);
        }
    }
    // No output goes over a WAV file or an input of the run (a list file
    // too), whatever link leads there. Each is checked before anything is
    // written: a refused stream is that sample's failure, and the shared
    // outputs, which would name it, are then not written at all.
    std::vector<std::string> inputPaths = options.listFiles;
    for (const Input& input : options.inputs)
        inputPaths.push_back(input.path);
    const WriteGuard guard{true, guardInputs(inputPaths)};
    std::vector<std::string> shared;
    for (const SharedWriter& writer : sharedWriters) {
        if (!(options.*writer.path).empty())
            shared.push_back(options.*writer.path);
    }
    bool refused = false;
    std::set<std::string> refusedParts;
    for (const Part* part : parts) {
        if (const std::string why = guardProblem(part->path.c_str(), guard); !why.empty()) {
            failed(part->path, why);
            refusedParts.insert(part->path);
            refused = true;
        }
    }
    for (const std::string& path : shared) {
        if (const std::string why = guardProblem(path.c_str(), guard); !why.empty()) {
            failed(path, why);
            refused = true;
        }
    }
    if (refused && !shared.empty())
        std::fprintf(stderr, "%s: no shared output written (blob, include, header, manifest, depfile)\n", program);
    // Each output whole or not at all: written beside its target, renamed.
    std::vector<std::string> outputs;
    // (The bytes as they lie: a stream is written from its part, not a copy.)
    const auto write = [&](const std::string& path, std::string_view contents) {
        // The folders it goes in are made as needed, as a build expects.
        const std::string folder = folderOf(path);
        if (!folder.empty() && !makeFolders(folder.c_str())) {
            failed(path, systemMessage(errno));
            return;
        }
        const std::string why = writeWhole(
            path.c_str(), ".sonbit-pack",
            [&](std::FILE* out) { return writeBytesTo(out, contents.data(), contents.size()); }, guard);
        if (!why.empty())
            failed(path, why);
        outputs.push_back(path);
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        for (const Part& part : results[i].parts) {
            if (refusedParts.count(part.path) != 0)
                continue;
            write(part.path, std::string_view(reinterpret_cast<const char*>(part.bytes.data()), part.bytes.size()));
            if (options.verbose)
                std::printf("%s: %s, pitch %d, %" PRIu64 " bytes (%zu padded), final index %d\n", part.path.c_str(),
                            options.inputs[i].path.c_str(), results[i].pitch, part.rawBytes, part.bytes.size(),
                            part.finalIndex);
        }
    }
    if (refused)
        return status;
    const Placed placed{options, results, parts, outputs};
    for (const SharedWriter& writer : sharedWriters) {
        if (!(options.*writer.path).empty())
            write(options.*writer.path, writer.text(placed));
    }
    return status;
}

} // namespace sonbit::pack
