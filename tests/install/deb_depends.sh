#!/usr/bin/env bash
# A Debian package declares at least what its files need: for every ELF
# file in it, the highest GLIBC_ symbol version its objdump -T shows is at
# most the libc6 version its Depends line asks for, and a file that needs
# GLIBCXX_ symbols has libstdc++6 in that line.
#   deb_depends.sh OBJDUMP PACKAGE.deb...
set -euo pipefail
objdump=$1
shift
for deb in "$@"; do
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  depends=$(dpkg-deb -f "$deb" Depends 2>/dev/null || true)
  declared=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    symbols=$("$objdump" -T "$file")
    needed=$(grep -o 'GLIBC_[0-9.]*' <<<"$symbols" | sed 's/GLIBC_//' | sort -V | tail -n 1 || true)
    if [ -n "$needed" ]; then
      if [ -z "$declared" ] || ! dpkg --compare-versions "$declared" ge "$needed"; then
        echo "$deb: ${file#"$root"} needs GLIBC_$needed; Depends: ${depends:-nothing}"
        exit 1
      fi
    fi
    if grep -q 'GLIBCXX_' <<<"$symbols" && ! grep -q 'libstdc++6 (>= ' <<<"$depends"; then
      echo "$deb: ${file#"$root"} needs libstdc++'s GLIBCXX_ symbols; Depends: ${depends:-nothing}"
      exit 1
    fi
  done < <(find "$root" -type f -print0)
  echo "$deb: Depends: ${depends:-nothing}: enough for its files"
  rm -rf "$root"
done
