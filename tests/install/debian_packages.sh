#!/usr/bin/env bash
# The release build installed into a prefix and packed as Debian packages:
# the programs and their man pages (no warning from man), the packages'
# names, versions, files, shlibs and trigger, lintian with no error or
# warning, the Depends their files need, the Python package converting the
# example from the unpacked library, and only the C API exported.
# Run from the checkout's top, after `cmake --workflow --preset release`.
set -euo pipefail
cd "$(dirname "$0")/../.."
prefix=$(mktemp -d)
cmake --install build/release --prefix "$prefix"
test -x "$prefix/bin/sonbit"
programs=$(sed -n 's/^SONBIT_PROGRAMS:INTERNAL=//p' build/release/CMakeCache.txt | tr ';' ' ')
test -n "$programs"
for page in $programs; do
  MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>"$prefix/man.err" | head -n 3
  if [ -s "$prefix/man.err" ]; then cat "$prefix/man.err"; exit 1; fi
done
(cd build/release && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/release/sonbit_*.deb)
dpkg-deb -c "$deb" | tee "$prefix/deb.list"
for program in $programs; do
  grep -q " ./usr/bin/$program\$" "$prefix/deb.list"
  grep -q " ./usr/share/man/man1/$program.1.gz\$" "$prefix/deb.list"
done
grep -q ' ./usr/share/doc/sonbit/copyright$' "$prefix/deb.list"
test "$(dpkg-deb -f "$deb" Package)" = sonbit
version=$(sed -n 's/^#define SONBIT_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/sonbit/sonbit.h | paste -sd.)
test "$(dpkg-deb -f "$deb" Version)" = "$version"
test "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)"
# The library's packages: the shared library with its shlibs and ldconfig
# trigger, the development files, the Python module.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=$(ls build/release/libsonbit1_*.deb)
dev=$(ls build/release/libsonbit-dev_*.deb)
py=$(ls build/release/python3-sonbit_*_all.deb)
# (Listings go to files first: grep -q leaving a pipe early would fail it.)
dpkg-deb -c "$lib" >"$prefix/lib.list"
dpkg-deb -c "$dev" >"$prefix/dev.list"
grep -q " ./usr/lib/$multiarch/libsonbit.so.1.2.0$" "$prefix/lib.list"
dpkg-deb -I "$lib" shlibs >"$prefix/shlibs"
grep -q '^libsonbit 1 libsonbit1 (>= ' "$prefix/shlibs"
test "$(dpkg-deb -I "$lib" triggers)" = "activate-noawait ldconfig"
for file in usr/include/sonbit/sonbit.h usr/include/sonbit/sonbit_tool.h usr/include/sonbit/sonbit.hpp "usr/lib/$multiarch/libsonbit.a" "usr/lib/$multiarch/libsonbit.so" \
  "usr/lib/$multiarch/pkgconfig/sonbit.pc" "usr/lib/$multiarch/cmake/sonbit/sonbitConfig.cmake"; do
  grep -qE " \./$file( -> .*)?$" "$prefix/dev.list"
done
test "$(dpkg-deb -f "$dev" Depends)" = "libsonbit1 (= $(dpkg-deb -f "$lib" Version))"
# No error and no warning; the overrides are for the default maintainer's
# address and the library's empty maintainer scripts (see packaging/debian/).
lintian --fail-on error,warning "$deb" "$lib" "$dev" "$py"
# Each package declares at least the C library its files need.
tests/install/deb_depends.sh objdump "$deb" "$lib"
# The Python package on the library package, unpacked, converts the example.
dpkg-deb -x "$lib" "$prefix/root"
dpkg-deb -x "$py" "$prefix/root"
expected=$(sed -n 's/^\([0-9a-f]*\)  example.wav 100 0$/\1/p' tests/digests.txt)
(cd / && PYTHONPATH="$prefix/root/usr/lib/python3/dist-packages" \
  SONBIT_LIBRARY="$prefix/root/usr/lib/$multiarch/libsonbit.so.1" /usr/bin/python3 -c '
import hashlib, sys, sonbit
digest = hashlib.sha256(sonbit.convert(open(sys.argv[1], "rb").read(), 100, 0)).hexdigest()
assert digest == sys.argv[2], digest
' "$OLDPWD/examples/example.wav" "$expected")
# The library's files are installed beside the programs.
for file in include/sonbit/sonbit.h "lib/$multiarch/libsonbit.a" "lib/$multiarch/pkgconfig/sonbit.pc" \
  "lib/$multiarch/cmake/sonbit/sonbitConfig.cmake"; do
  test -f "$prefix/$file"
done
test -L "$prefix/lib/$multiarch/libsonbit.so.1"
# Only the C API is exported.
if nm -D --defined-only "$prefix/lib/$multiarch/libsonbit.so.1" | awk '{print $3}' | grep -v '^sonbit_'; then exit 1; fi
rm -rf "$prefix"
