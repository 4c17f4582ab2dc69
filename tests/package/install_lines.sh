#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The install lines of the README, docs/release.md and the archives' own
# README, run as they are written but with /usr/local moved to a scratch
# folder: once as root on a system without sudo, once with a sudo (a stand-in
# that notes it ran), each on a fresh archive of the release's name and
# layout, its .sha256 beside it, and a prefix holding no folder yet. Both
# must install calpage and a page that `man` finds. The README's lines check
# the archive first: given one changed after its checksum was taken, they
# must fail and install nothing. The lines as written are tried in a bare
# Debian 12 root by hand (docs/release.md).
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The fenced block of FILE that holds the line installing calpage.
block() {
  awk '/^ *```/ { if (inside) { if (found) { print text; exit } inside = 0; text = ""; next } inside = 1; next }
       inside { sub(/^  /, ""); text = text $0 "\n"; if ($0 ~ /install -m 755 calpage/) found = 1 }' "$1"
}

# The tools the lines may use, and no sudo: a root shell on a bare system.
mkdir -p "$work/bin"
for tool in sh bash tar gzip mkdir install cat sha256sum; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
mkdir -p "$work/sudo-bin"
cp -P "$work"/bin/* "$work/sudo-bin/"
printf '#!/bin/sh\necho "$*" >>"%s/sudo.log"\nexec "$@"\n' "$work" >"$work/sudo-bin/sudo"
chmod 755 "$work/sudo-bin/sudo"

target=x86_64-linux-musl
top=calpage-$version-$target
# name|file|folder the lines start in ("" for the folder holding the
# archive)|how they are run: as root and with sudo, and "changed" for lines
# that check the archive
sources=("README|$source/README.md||root sudo changed" "docs/release.md|$source/docs/release.md||root sudo"
  "the archive's README|$source/packaging/archive-README.md|$top|root sudo")
for entry in "${sources[@]}"; do
  IFS='|' read -r name file start ways <<<"$entry"
  lines=$(block "$file")
  [ -n "$lines" ] || { fail "$name: no block installing calpage"; continue; }
  for way in $ways; do
    scratch=$work/$way-${name//[^a-z]/_}
    prefix=$scratch/usr/local
    mkdir -p "$scratch/download/$top"
    printf '#!/bin/sh\necho calpage\n' >"$scratch/download/$top/calpage"
    cp "$source/man/calpage.1" "$source/LICENSE" "$scratch/download/$top/"
    tar -C "$scratch/download" -czf "$scratch/download/$top.tar.gz" "$top"
    (cd "$scratch/download" && sha256sum "$top.tar.gz" >"$top.tar.gz.sha256")
    if [ "$way" = changed ]; then
      printf '#!/bin/sh\necho another\n' >"$scratch/download/$top/calpage"
      tar -C "$scratch/download" -czf "$scratch/download/$top.tar.gz" "$top"
    fi
    rm -r "$scratch/download/$top"
    [ -z "$start" ] || tar -C "$scratch/download" -xzf "$scratch/download/$top.tar.gz"
    path=$work/bin
    [ "$way" != sudo ] || path=$work/sudo-bin
    rm -f "$work/sudo.log"
    if [ "$way" = changed ]; then
      if (cd "$scratch/download/$start" && PATH=$path bash -e -c "${lines//\/usr\/local/$prefix}") >"$scratch.log" 2>&1; then
        fail "$name: the lines went ahead with an archive that is not the one its checksum is of"
      fi
      [ ! -e "$prefix" ] || fail "$name: the lines installed from an archive that is not the one its checksum is of"
      continue
    fi
    if ! (cd "$scratch/download/$start" && PATH=$path bash -e -c "${lines//\/usr\/local/$prefix}") >"$scratch.log" 2>&1; then
      fail "$name, $way: the lines failed: $(cat "$scratch.log")"
      continue
    fi
    [ "$(stat -c %a "$prefix/bin/calpage" 2>/dev/null)" = 755 ] || fail "$name, $way: no calpage of mode 755 in bin"
    [ "$(stat -c %a "$prefix/share/man/man1/calpage.1" 2>/dev/null)" = 644 ] || fail "$name, $way: no page of mode 644"
    [ "$(man -M "$prefix/share/man" -w calpage 2>/dev/null)" = "$prefix/share/man/man1/calpage.1" ] ||
      fail "$name, $way: man does not find the page"
    if [ "$way" = sudo ]; then
      [ -s "$work/sudo.log" ] || fail "$name, sudo: the lines did not use sudo"
    fi
  done
done

echo "install lines: ${#sources[@]} texts, as root and with sudo, the README's with a changed archive too, $failures failed"
[ "$failures" -eq 0 ]
