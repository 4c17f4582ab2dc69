#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release command refuses an output folder that holds anything it did
# not make, before building anything, and leaves the folder as it was. Each
# case lays out a folder, runs packaging/release.sh on it (relative to the
# folder the command is run in) and compares the folder's listing and
# checksums before and after. A full run, into a relative folder and over
# an earlier run's files, is made by .ci/platforms.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
sum() { printf '%064d  %s\n' 0 "$1"; }

# The files laid out in a folder: relative paths holding a line of text; a
# trailing / makes a folder, "->" a symbolic link, SHA256SUMS=TEXT a line of
# SHA256SUMS, @NAME NAME's true checksum there.
layout() {
  local dir=$1; shift
  mkdir -p "$dir"
  for entry in "$@"; do
    case $entry in
      */) mkdir -p "$dir/$entry" ;;
      *'->'*) ln -s "${entry#*->}" "$dir/${entry%%->*}" ;;
      SHA256SUMS=*) printf '%b' "${entry#SHA256SUMS=}" >>"$dir/SHA256SUMS" ;;
      @*) (cd "$dir" && sha256sum "${entry#@}" >>SHA256SUMS) ;;
      *) echo "kept: $entry" >"$dir/$entry" ;;
    esac
  done
}
state() { (cd "$1" && find . -printf '%p %y %l\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }

# name | entries of the output folder
cases=(
  "a user's file|notes.txt"
  "a user's file beside an earlier run's|calpage-1.0.0-win64.zip|@calpage-1.0.0-win64.zip|notes.txt"
  "an earlier run's file changed since|calpage-1.0.0-win64.zip|SHA256SUMS=$(sum calpage-1.0.0-win64.zip)\n"
  "an earlier run's .sha256 changed since|calpage-1.0.0-win64.zip|@calpage-1.0.0-win64.zip|calpage-1.0.0-win64.zip.sha256"
  "a .sha256 of no file of the run|calpage-1.0.0-win64.zip|@calpage-1.0.0-win64.zip|calpage-1.0.0.iso.sha256"
  "another program's SHA256SUMS and its file|notes.iso|@notes.iso"
  "a folder named in SHA256SUMS|calpage-1.0.0-docs/|SHA256SUMS=$(sum calpage-1.0.0-docs)\n"
  "a link named in SHA256SUMS|calpage-1.0.0.tar.gz->$work/outside|@calpage-1.0.0.tar.gz"
  "a hidden file|.keep"
)
echo "kept" >"$work/outside"
for i in "${!cases[@]}"; do
  IFS='|' read -r -a fields <<<"${cases[$i]}"
  name=${fields[0]}
  caller=$work/$i
  layout "$caller/out" "${fields[@]:1}"
  before=$(state "$caller/out")
  # A source tree's build folder must not be touched either.
  if (cd "$caller" && CALPAGE_RELEASE_WORK=work bash "$source/packaging/release.sh" out) >"$caller.log" 2>&1; then
    fail "$name: the release command went ahead"
  elif ! grep -q 'no release run made' "$caller.log"; then
    fail "$name: refused for another reason: $(tail -n 3 "$caller.log")"
  fi
  [ "$(state "$caller/out")" = "$before" ] || fail "$name: the folder changed"
  [ ! -e "$caller/work" ] || fail "$name: the work folder was made"
  [ "$(cat "$work/outside")" = kept ] || fail "$name: a file outside the folder changed"
done

# Not a folder at all.
echo "kept" >"$work/file"
if (cd "$work" && bash "$source/packaging/release.sh" file) >"$work/file.log" 2>&1; then
  fail "a file as the output folder: the release command went ahead"
fi
[ "$(cat "$work/file")" = kept ] || fail "a file as the output folder: it changed"

echo "release folder: $((${#cases[@]} + 1)) refusals tried, $failures failed"
[ "$failures" -eq 0 ]
