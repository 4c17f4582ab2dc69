#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes calpage-VERSION-win64.zip in OUTPUT_FOLDER: one top folder holding
# calpage.exe, README.txt (CR LF line ends, for Notepad) and LICENSE. Every
# time stored is SOURCE_DATE_EPOCH, else the date of the changelog's top
# entry; names sorted; zip -X stores no other time, owner or mode, so one
# calpage.exe gives one ZIP. The release command makes the released one
# with it.
#
#   bash packaging/windows/zip.sh CALPAGE_EXE OUTPUT_FOLDER
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: zip.sh CALPAGE_EXE OUTPUT_FOLDER"; exit 2; }
exe=$(realpath "$1")
out=$(realpath "$2")
cd "$(dirname "$0")/../.."
umask 022
: "${SOURCE_DATE_EPOCH:=$(dpkg-parsechangelog -l packaging/changelog -STimestamp)}"
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "zip: no version in CMakeLists.txt"; exit 1; }
top=calpage-$version-win64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$top"
install -m 755 "$exe" "$stage/$top/calpage.exe"
install -m 644 packaging/windows/README.txt LICENSE "$stage/$top/"
find "$stage/$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$out/$top.zip"
(cd "$stage" && find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$out/$top.zip" -@)
