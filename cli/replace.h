// How the programs write a file they may replace: the new contents go to a
// file of a short name of its own in the target's folder (the target behind
// its links), which takes the target's permissions and is renamed over it
// once whole, or removed on failure or interrupt, leaving the target as it
// was. Where nothing is at the target yet, the file is made with no name
// (where the system makes such files) and named once whole. A device, a pipe
// or the like is written in place. A target the user may not write is
// refused.
#pragma once

#include "platform.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sonbit {

// What a writer must not put its output over: an existing WAV file (a
// stream over a sound is a sound lost), and any input of its own run, by
// identity, whatever link or name reaches it.
// The inputs' identities are taken when a write is first guarded: until
// then the run has only made new files, which replace nothing, so they are
// the identities the inputs had when it started (and a run whose outputs
// are all new takes none).
struct WriteGuard {
    bool keepWavFiles = true;
    bool replacePreviews = false; // a WAV file sonbit-preview wrote is no recording: replaced
    std::vector<std::string> inputs;
    struct Identities {
        std::once_flag taken;
        std::vector<FileIdentity> sorted; // see guardInputs
    };
    std::shared_ptr<Identities> identities = std::make_shared<Identities>();
};

// Whether path names an existing regular file that begins as a WAV file.
bool isWavFile(const char* path);

// Whether path names a file that sonbit-preview wrote (its first 64 KiB
// read).
bool isPreviewFile(const char* path);

// The identities of the run's inputs that exist, sorted, for a WriteGuard.
std::vector<FileIdentity> guardInputs(const std::vector<std::string>& paths);

// Why the guard keeps path from being written, or an empty text.
std::string guardProblem(const char* path, const WriteGuard& guard);

// Writes the contents into out and closes it: 0, or the errno of what failed.
using ContentsWriter = std::function<int(std::FILE* out)>;

// Writes path with the contents of write, unless guard refuses it; the
// temporary file is named temporaryStem-PROCESS-N.tmp, a name no other
// running process uses: one left by a process that was killed is never in
// the way, and is taken over when a later process has its number. Returns
// an empty text when the file is whole in place, else the reason, errno set.
// bigBuffer gives the file an output buffer of up to 256 KiB, for large
// contents. refused, where given, says whether the guard refused it.
// unchanged, where given, holds the bytes write writes: a regular file
// that holds them already is only touched (touchIfSame), once the guard
// lets it be written. inNewFolder says that this run made path's folder,
// so that nothing is there but what the run itself writes.
std::string writeWhole(const char* path, const char* temporaryStem, const ContentsWriter& write,
                       const WriteGuard& guard, bool bigBuffer = false, bool* refused = nullptr,
                       const std::string_view* unchanged = nullptr, bool inNewFolder = false);

// The contents of bytes as a ContentsWriter's work.
int writeBytesTo(std::FILE* out, const void* bytes, std::size_t count);

} // namespace sonbit
