#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a folder of release artefacts as a user gets them: SHA256SUMS lists
# every other file but the .sha256 ones and `sha256sum -c` accepts it; each
# file it lists has FILE.sha256 beside it, holding its line, which
# `sha256sum -c FILE.sha256` accepts; each .tar.gz holds one top
# folder with calpage, calpage.1, README.md and LICENSE, and the README
# links to no file it lacks; each macOS binary declares the macOS that
# docs/release.md names as its minimum; the ZIP holds calpage.exe, README.txt
# with every line ending in CR LF, and LICENSE; and docs/release.md's table
# names every file with its size (within 5 %, so that the last figure stays
# true for small changes; the script prints the right ones when it fails).
# Usage: check_release.sh ARTEFACT_FOLDER
set -euo pipefail
folder=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
doc=$source/docs/release.md
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

files=$(cd "$folder" && find . -mindepth 1 -maxdepth 1 ! -name SHA256SUMS ! -name '*.sha256' -printf '%f\n' | LC_ALL=C sort)
listed=$(awk '{print $2}' "$folder/SHA256SUMS" | LC_ALL=C sort)
[ "$files" = "$listed" ] || fail "SHA256SUMS lists $(echo $listed), the folder holds $(echo $files)"
(cd "$folder" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
sums=$(cd "$folder" && find . -mindepth 1 -maxdepth 1 -name '*.sha256' -printf '%f\n' | sed 's/\.sha256$//' | LC_ALL=C sort)
[ "$sums" = "$files" ] || fail "the .sha256 files are for $(echo $sums), the artefacts are $(echo $files)"
for name in $files; do
  [ "$(cat "$folder/$name.sha256" 2>/dev/null)" = "$(grep -F "  $name" "$folder/SHA256SUMS" | awk -v n="$name" '$2 == n')" ] ||
    fail "$name.sha256 is not the line of SHA256SUMS for $name"
  (cd "$folder" && sha256sum --quiet -c "$name.sha256" 2>/dev/null) || fail "sha256sum -c $name.sha256"
done

# "macOS 11 or later" in the table: 11.0 in LC_BUILD_VERSION.
claimed=$(sed -n 's/.*| macOS \([0-9]*\) or later.*/\1/p' "$doc" | sort -u)
[ "$(echo "$claimed" | wc -l)" -eq 1 ] && [ -n "$claimed" ] || fail "docs/release.md names macOS minimums: $(echo $claimed)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for archive in "$folder"/*.tar.gz; do
  top=$(basename "$archive" .tar.gz)
  listing=$(tar -tzf "$archive" | LC_ALL=C sort | tr '\n' ' ')
  [ "$listing" = "$top/ $top/LICENSE $top/README.md $top/calpage $top/calpage.1 " ] ||
    fail "$archive holds: $listing"
  tar -C "$work" -xzf "$archive"
  # Markdown links to relative paths: each must be in the archive.
  for target in $(grep -o '](\([^)#:]*\))' "$work/$top/README.md" | sed 's/^](//; s/)$//'); do
    [ -e "$work/$top/$target" ] || fail "$top/README.md links to $target, not in the archive"
  done
  case $top in
    *-macos)
      minos=$(llvm-objdump-14 --macho --private-headers "$work/$top/calpage" |
        awk '$1 == "cmd" {command = $2} command == "LC_BUILD_VERSION" && $1 == "minos" {print $2}')
      [ "$minos" = "$claimed.0" ] || fail "$top/calpage: minimum macOS '$minos', docs/release.md says $claimed"
      ;;
  esac
done

for zip in "$folder"/*.zip; do
  top=$(basename "$zip" .zip)
  listing=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
  [ "$listing" = "$top/LICENSE $top/README.txt $top/calpage.exe " ] || fail "$zip holds: $listing"
  # For Notepad: every line ends in CR LF, the last one too.
  unzip -p "$zip" "$top/README.txt" >"$work/README.txt"
  [ -s "$work/README.txt" ] || fail "$top/README.txt is empty"
  ! grep -q $'[^\r]$\|^$' "$work/README.txt" || fail "$top/README.txt has a line without CR LF"
  [ "$(tail -c 2 "$work/README.txt" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "$top/README.txt does not end in CR LF"
done

# The table's sizes: `NAME` ... | N KB |, 1 KB = 1,000 bytes.
rows=$(sed -n 's/^| `\([^`]*\)` |.*| \([0-9][0-9]*\) KB |$/\1 \2/p' "$doc")
table=""
for name in $files; do
  bytes=$(stat -c %s "$folder/$name")
  kb=$(( (bytes + 500) / 1000 ))
  table+="  $name $kb KB"$'\n'
  documented=$(awk -v n="$name" '$1 == n {print $2}' <<<"$rows")
  if [ -z "$documented" ]; then
    fail "docs/release.md has no size for $name"
  elif [ $((documented * 1000 * 100)) -lt $((bytes * 95)) ] || [ $((documented * 1000 * 100)) -gt $((bytes * 105)) ]; then
    fail "docs/release.md gives $name as $documented KB; it is $bytes bytes"
  fi
done
for name in $(awk '{print $1}' <<<"$rows"); do
  grep -qxF "$name" <<<"$files" || fail "docs/release.md names $name, which the release does not make"
done
[ "$failures" -eq 0 ] || printf 'the sizes now:\n%s' "$table"

echo "release artefacts: $(echo "$files" | wc -l) files and SHA256SUMS, $failures failed"
[ "$failures" -eq 0 ]
