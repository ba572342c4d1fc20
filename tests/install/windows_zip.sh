#!/usr/bin/env bash
# The Windows ZIP as a Windows user and a C programmer get it, under wine:
# unpacked in another folder (one with spaces for the programs), its
# README and the example it works through, its sonbit.pc found from its own
# folder, and the docs/library.md C example built against the DLL with the
# default mingw-w64 compiler (win32 threads) and against the static library
# with the posix one and -static, each run to the committed stream.
#   windows_zip.sh SONBIT-win64.zip
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
run="$root/cmake/wine-run.sh"
expected=$(sed -n 's/^\([0-9a-f]*\)  example.wav 150 -3$/\1/p' "$root/tests/digests.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/with spaces" "$work/plain"
(cd "$work/with spaces" && cmake -E tar xf "$zip")
(cd "$work/plain" && cmake -E tar xf "$zip")
spaced=$(ls -d "$work/with spaces"/sonbit-*-win64)
folder=$(ls -d "$work/plain"/sonbit-*-win64)
grep -q '^# sonbit for Windows' "$spaced/README.md"
for file in examples/example.wav docs/sonbit.txt docs/sonbit-preview.txt docs/sonbit-pack.txt; do
  test -s "$spaced/$file"
done
# The README's worked example, run from the unpacked folder with spaces.
(cd "$spaced" && "$run" ./sonbit.exe examples/example.wav 150 -3 example.pcm >/dev/null)
test "$(sha256sum <"$spaced/example.pcm" | cut -d' ' -f1)" = "$expected"

# sonbit.pc leads to the folder it lies in, wherever that is.
flags=$(PKG_CONFIG_LIBDIR="$folder/lib/pkgconfig" pkg-config --cflags --libs sonbit)
case "$flags" in
  *"-I$folder/lib/pkgconfig/../../include"*"-DSONBIT_SHARED"* | *"-DSONBIT_SHARED"*"-I$folder/lib/pkgconfig/../../include"*) ;;
  *) echo "sonbit.pc in the ZIP does not lead to its folder: $flags"; exit 1 ;;
esac
awk '/^```c$/ { on = 1; next } on && /^```$/ { exit } on' "$root/docs/library.md" >"$work/app.c"
mkdir -p "$work/dll" "$work/static"
cp "$root/examples/example.wav" "$work/dll/"
cp "$root/examples/example.wav" "$work/static/"
# shellcheck disable=SC2086 # the flags are words
x86_64-w64-mingw32-gcc -std=c99 -Wall -Werror "$work/app.c" $flags -o "$work/dll/app.exe"
cp "$folder/libsonbit.dll" "$work/dll/"
(cd "$work/dll" && "$run" ./app.exe)
test "$(sha256sum <"$work/dll/example.pcm" | cut -d' ' -f1)" = "$expected"
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Werror "$work/app.c" -I"$folder/include" "$folder/lib/libsonbit.a" \
  -lstdc++ -static -o "$work/static/app.exe"
(cd "$work/static" && "$run" ./app.exe)
test "$(sha256sum <"$work/static/example.pcm" | cut -d' ' -f1)" = "$expected"
echo "the Windows ZIP: README, example, relocated sonbit.pc, the DLL with the default compiler, the static library"
