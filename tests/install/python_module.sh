#!/usr/bin/env bash
# The Python module as pip installs it: into a fresh venv on Debian's
# Python, leaving nothing in the tree, and imported from outside the
# checkout, converting the example on the release build's library.
# Run from the checkout's top, after `cmake --workflow --preset release`.
set -euo pipefail
cd "$(dirname "$0")/../.."
venv=$(mktemp -d)
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --quiet --no-index --no-build-isolation ./python
# The install leaves nothing in the tree (the build runs in a copy).
if git status --porcelain --ignored -- python | grep .; then echo "pip install left files in python/"; exit 1; fi
# Imported from outside the source tree: the installed copy, on the release
# build's library, converts the example to the committed bytes.
root=$PWD
expected=$(sed -n 's/^\([0-9a-f]*\)  example.wav 100 0$/\1/p' tests/digests.txt)
(cd / && SONBIT_LIBRARY="$root/build/release/libsonbit.so.1" "$venv/bin/python" -c '
import hashlib, sys, sonbit
assert sonbit.__file__.startswith(sys.prefix), sonbit.__file__
stream = sonbit.convert(open(sys.argv[1], "rb").read(), 100, 0)
print("sonbit", sonbit.version(), hashlib.sha256(stream).hexdigest())
assert hashlib.sha256(stream).hexdigest() == sys.argv[2]
'  "$root/examples/example.wav" "$expected")
rm -rf "$venv"
