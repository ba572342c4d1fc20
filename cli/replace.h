// How the programs write a file they may replace: the new contents go to a
// file of a short name of its own in the target's folder (the target behind
// its links), which takes the target's permissions and is renamed over it
// once whole, or removed on failure or interrupt, leaving the target as it
// was. A device, a pipe or the like is written in place. A target the user
// may not write is refused.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace sonbit {

// Writes the contents into out and closes it: 0, or the errno of what failed.
using ContentsWriter = std::function<int(std::FILE* out)>;

// Writes path with the contents of write; the temporary file is named
// temporaryStem.tmp (then temporaryStem-1.tmp, ...). Returns an empty text
// when the file is whole in place, else the reason, errno set.
std::string writeWhole(const char* path, const char* temporaryStem, const ContentsWriter& write);

// The contents of bytes as a ContentsWriter's work.
int writeBytesTo(std::FILE* out, const void* bytes, std::size_t count);

} // namespace sonbit
