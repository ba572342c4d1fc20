#!/usr/bin/env bash
# The cross builds' packages: the Windows ZIP unpacked, its programs
# converting the example to the committed bytes under wine (and
# windows_zip.sh's user and C programmer checks), and the arm64 Debian
# package passing lintian, declaring what its files need, and converting the
# example under qemu-user.
# Run from the checkout's top, after the windows and arm64 workflows.
set -euo pipefail
cd "$(dirname "$0")/../.."
programs=$(sed -n 's/^SONBIT_PROGRAMS:INTERNAL=//p' build/release/CMakeCache.txt | tr ';' ' ')
# The packaged programs convert the example to the committed bytes.
root=$PWD
expected=$(sed -n 's/^\([0-9a-f]*\)  example.wav 100 0$/\1/p' tests/digests.txt)
unpacked=$(mktemp -d)
(cd build/windows && rm -f sonbit-*.zip && cpack -G ZIP >/dev/null)
zip=$(ls build/windows/sonbit-*-win64.zip)
(cd "$unpacked" && cmake -E tar xf "$root/$zip")
ls -R "$unpacked"
folder=$(ls -d "$unpacked"/sonbit-*-win64)
for file in $(for program in $programs; do echo "$program.exe"; done) libsonbit.dll lib/libsonbit.dll.a \
  include/sonbit/sonbit.h include/sonbit/sonbit_tool.h include/sonbit/sonbit.hpp README.md docs/library.md LICENSE; do
  test -f "$folder/$file"
done
cp examples/example.wav "$unpacked/"
(cd "$unpacked" && "$root/cmake/wine-run.sh" "$folder/sonbit.exe" example.wav 100 0 zip.pcm >/dev/null)
test "$(sha256sum <"$unpacked/zip.pcm" | cut -d' ' -f1)" = "$expected"
tests/install/windows_zip.sh "$zip"
(cd build/arm64 && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/arm64/sonbit_*_arm64.deb)
test "$(dpkg-deb -f "$deb" Architecture)" = arm64
dpkg-deb -x "$deb" "$unpacked/deb"
test -f "$unpacked/deb/usr/share/doc/sonbit/copyright"
lintian --fail-on error,warning build/arm64/*.deb
# Its Depends come from the symbol versions its files need.
tests/install/deb_depends.sh aarch64-linux-gnu-objdump build/arm64/sonbit_*_arm64.deb build/arm64/libsonbit1_*_arm64.deb
(cd "$unpacked" && qemu-aarch64 -L /usr/aarch64-linux-gnu deb/usr/bin/sonbit example.wav 100 0 deb.pcm >/dev/null)
test "$(sha256sum <"$unpacked/deb.pcm" | cut -d' ' -f1)" = "$expected"
rm -rf "$unpacked"
