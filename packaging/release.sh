#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes every release artefact into one folder
# (build/release-artefacts unless given):
#   calpage-VERSION-TARGET.tar.gz   TARGET x86_64-linux-musl, aarch64-linux-musl
#                                   (static), x86_64-macos, arm64-macos: one top
#                                   folder with calpage, calpage.1, README.md, LICENSE
#   calpage-VERSION-win64.zip       calpage.exe, README.md, LICENSE
#   calpage_VERSION_ARCH.deb        the Debian package of this machine's architecture
#   SHA256SUMS
# Every file time is SOURCE_DATE_EPOCH, else the last commit's time, else the
# changelog's date, so two runs on one commit give the same bytes. The builds go to
# CALPAGE_RELEASE_WORK (build/release-work unless set), kept between runs.
#
# Installs the Zig toolchain into build/toolchain when it is not there
# (toolchain/install.sh, with npm ci); needs Debian's g++,
# g++-mingw-w64-x86-64-posix, libfast-float-dev, cmake, dpkg-dev and zip.
#
#   bash packaging/release.sh [OUTPUT_FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022
out=${1:-build/release-artefacts}
work=${CALPAGE_RELEASE_WORK:-build/release-work}
jobs=${CALPAGE_JOBS:-4}
# Outside a git checkout (a source export), the changelog's date, as the
# package build takes it.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || true)
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/changelog -STimestamp)
fi
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release: no version in CMakeLists.txt"; exit 1; }

bash toolchain/install.sh >/dev/null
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
  install -m 644 man/calpage.1 README.md LICENSE "$work/stage/$top/"
  archive "$top"
done

# The Windows ZIP, as .ci/windows's CPack makes it, but with fixed times:
# zip -X stores none of the other times that CPack's and libarchive's do.
build windows -S . --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DCALPAGE_WERROR=ON \
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-s -Wl,--no-insert-timestamp"
top=calpage-$version-win64
mkdir -p "$work/stage/$top"
install -m 755 "$work/windows/calpage.exe" "$work/stage/$top/calpage.exe"
install -m 644 README.md LICENSE "$work/stage/$top/"
find "$work/stage/$top" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$work/stage" && find "$top" -type f | LC_ALL=C sort >"$top.list" &&
  TZ=UTC zip -X -D -q -9 "$top.zip" -@ <"$top.list")
mv "$work/stage/$top.zip" "$out/"

# The Debian package, as the package preset makes it.
build package --preset package
(cd "$work/package" && cmake --build . -j "$jobs" >/dev/null && cpack -G DEB >>../package.log 2>&1)
cp "$work/package"/calpage_*.deb "$out/"

# The RPMs, the Arch package and the Debian packages for ARM.
bash packaging/other-packages.sh "$out" "$work" "$version"

(cd "$out" && sha256sum -- * | LC_ALL=C sort -k 2 >SHA256SUMS)
echo "release: $(cd "$out" && pwd)"
(cd "$out" && ls -l --time-style=+ -- * | awk '{print "  " $5 "\t" $NF}')
