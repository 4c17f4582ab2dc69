#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes calpage-VERSION-win64.zip (win32 for a 32-bit calpage.exe, given as
# the third argument) in OUTPUT_FOLDER: one top folder holding calpage.exe,
# README.txt (CR LF line ends, for Notepad; the folder's name in it made the
# ZIP's) and LICENSE. Every
# time stored is SOURCE_DATE_EPOCH, else the date of the changelog's top
# entry; names sorted; zip -X stores no other time, owner or mode, so one
# calpage.exe gives one ZIP. The release command makes the released one
# with it.
#
#   bash packaging/windows/zip.sh CALPAGE_EXE OUTPUT_FOLDER [win64|win32]
set -euo pipefail
[ $# -eq 2 ] || { [ $# -eq 3 ] && [[ $3 == win64 || $3 == win32 ]]; } ||
  { echo "usage: zip.sh CALPAGE_EXE OUTPUT_FOLDER [win64|win32]"; exit 2; }
exe=$(realpath "$1")
out=$(realpath "$2")
cd "$(dirname "$0")/../.."
umask 022
: "${SOURCE_DATE_EPOCH:=$(dpkg-parsechangelog -l packaging/changelog -STimestamp)}"
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "zip: no version in CMakeLists.txt"; exit 1; }
top=calpage-$version-${3:-win64}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$top"
install -m 755 "$exe" "$stage/$top/calpage.exe"
install -m 644 LICENSE "$stage/$top/"
sed "s/calpage-$version-win64/$top/g" packaging/windows/README.txt >"$stage/$top/README.txt"
chmod 644 "$stage/$top/README.txt"
find "$stage/$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$out/$top.zip"
(cd "$stage" && find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$out/$top.zip" -@)
