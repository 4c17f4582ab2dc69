#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes every release artefact into one folder (build/release-artefacts in
# the source tree unless given; a relative OUTPUT_FOLDER is taken from the
# folder the command is run in):
#   calpage-VERSION-TARGET.tar.gz   TARGET x86_64-linux-musl, aarch64-linux-musl
#                                   (static), x86_64-macos, arm64-macos: one top
#                                   folder with calpage, calpage.1, README.md
#                                   (packaging/archive-README.md), LICENSE
#   calpage-VERSION-win64.zip       calpage.exe, README.txt, LICENSE
#   calpage_VERSION_ARCH.deb        the Debian package of this machine's architecture
#   the RPMs, the Arch package and the Debian packages for arm64 and armhf
#                                   (packaging/other-packages.sh)
#   SHA256SUMS                      every other file in the folder
# The output folder may be missing, empty, or hold what an earlier run made
# (the files its SHA256SUMS lists, unchanged); anything else in it, and the
# command stops before building, having touched nothing. The artefacts are made in
# the work folder and moved in only when all of them are there.
# Every file time is SOURCE_DATE_EPOCH, else the date of the changelog's
# top entry, never git's: a clone and a source export give the same bytes.
# The builds go to CALPAGE_RELEASE_WORK (build/release-work unless set),
# kept between runs.
#
# Installs the Zig toolchain into build/toolchain when it is not there
# (toolchain/install.sh, with npm ci); needs Debian's g++,
# g++-mingw-w64-x86-64-posix, libfast-float-dev, cmake, dpkg-dev and zip,
# and what packaging/other-packages.sh names.
#
#   bash packaging/release.sh [OUTPUT_FOLDER]
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
umask 022
from_caller() { case $1 in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
dest=$PWD/build/release-artefacts
[ $# -eq 0 ] || dest=$(from_caller "$1")
work=$PWD/build/release-work
[ -z "${CALPAGE_RELEASE_WORK:-}" ] || work=$(from_caller "$CALPAGE_RELEASE_WORK")
jobs=${CALPAGE_JOBS:-4}
# The changelog's date, as the package build (CMakeLists.txt) takes it.
: "${SOURCE_DATE_EPOCH:=$(dpkg-parsechangelog -l packaging/changelog -STimestamp)}"
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt"; exit 1; }

# What an earlier run left in the output folder: each plain file that its
# SHA256SUMS lists under a name of calpage's, with the checksum listed.
# Anything else there, a file changed since among them, is someone else's.
declare -A earlier=()
if [ -e "$dest" ] || [ -L "$dest" ]; then
  [ -d "$dest" ] || { echo "release: $dest is not a folder"; exit 1; }
  if [ -f "$dest/SHA256SUMS" ] && [ ! -L "$dest/SHA256SUMS" ]; then
    while read -r sum name; do
      earlier[$name]=$sum
    done < <(sed -n 's/^\([0-9a-f]\{64\}\)  \(calpage[-_][^/]*\)$/\1 \2/p' "$dest/SHA256SUMS")
  fi
  strangers=()
  while IFS= read -r -d '' entry; do
    name=${entry#"$dest/"}
    if [ -f "$entry" ] && [ ! -L "$entry" ] && { [ "$name" = SHA256SUMS ] ||
        { [ -n "${earlier[$name]:-}" ] && [ "$(sha256sum <"$entry" | cut -d' ' -f1)" = "${earlier[$name]}" ]; }; }; then
      continue
    fi
    strangers+=("$name")
  done < <(find "$dest" -mindepth 1 -maxdepth 1 -print0)
  if [ ${#strangers[@]} -gt 0 ]; then
    echo "release: $dest holds files that no release run made: ${strangers[*]}"
    echo "release: give an empty or a new folder; nothing was changed"
    exit 1
  fi
fi

bash toolchain/install.sh >/dev/null
# Made here, then moved to $dest.
out=$work/artefacts
rm -rf "$out" "$work/stage"
mkdir -p "$out" "$work/stage"

# Target in the archive's name: the preset that builds it.
declare -A presets=([x86_64-linux-musl]=release-musl [aarch64-linux-musl]=release-musl-arm64
  [x86_64-macos]=release-macos [arm64-macos]=release-macos-arm64)
targets=(x86_64-linux-musl aarch64-linux-musl x86_64-macos arm64-macos)

# Builds only calpage in $work/NAME. The Zig toolchain links it stripped
# (-s), since stripping a signed arm64 macOS binary afterwards would break its
# signature; the Windows build is given -s here.
build() {
  local name=$1; shift
  cmake "$@" -B "$work/$name" -DCALPAGE_TESTS=OFF >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name" -j "$jobs" --target calpage >>"$work/$name.log" 2>&1 ||
    { tail -n 30 "$work/$name.log"; echo "release: the $name build failed"; exit 1; }
}

# Names sorted, every time the same, owner root, no name or time in the
# gzip header.
archive() {
  local top=$1
  find "$work/stage/$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  tar -C "$work/stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - "$top" | gzip -9n >"$out/$top.tar.gz"
}

for target in "${targets[@]}"; do
  build "$target" --preset "${presets[$target]}"
  top=calpage-$version-$target
  mkdir -p "$work/stage/$top"
  install -m 755 "$work/$target/calpage" "$work/stage/$top/calpage"
  install -m 644 man/calpage.1 LICENSE "$work/stage/$top/"
  install -m 644 packaging/archive-README.md "$work/stage/$top/README.md"
  archive "$top"
done

# The Windows ZIP, the one way it is made.
build windows -S . --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DCALPAGE_WERROR=ON \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-s -Wl,--no-insert-timestamp"
bash packaging/windows/zip.sh "$work/windows/calpage.exe" "$out"

# The Debian package, as the package preset makes it.
build package --preset package
(cd "$work/package" && cmake --build . -j "$jobs" >/dev/null && cpack -G DEB >>../package.log 2>&1)
cp "$work/package"/calpage_*.deb "$out/"

# Packages for other systems: the RPMs, the Arch package and the Debian
# packages for ARM, into $out; SHA256SUMS below lists every file there.
bash packaging/other-packages.sh "$out" "$work" "$version"

(cd "$out" && sha256sum -- * | LC_ALL=C sort -k 2 >SHA256SUMS)
mkdir -p "$dest"
for name in "${!earlier[@]}" SHA256SUMS; do rm -f -- "${dest:?}/$name"; done
mv -- "$out"/* "$dest/"
echo "release: $dest"
(cd "$dest" && ls -l --time-style=+ -- * | awk '{print "  " $5 "\t" $NF}')
