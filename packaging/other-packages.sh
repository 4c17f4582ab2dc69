#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the packages for other systems into OUT, building in WORK; the
# release command calls it once the archives are in OUT:
#   calpage-VERSION-1.x86_64.rpm, calpage-VERSION-1.aarch64.rpm
#       Fedora, RHEL, openSUSE (packaging/rpm/calpage.rpmbuild)
#   calpage-VERSION-1-x86_64.pkg.tar.zst
#       Arch Linux (packaging/arch/PKGBUILD)
#   calpage_VERSION_arm64.deb, calpage_VERSION_armhf.deb
#       Debian on 64-bit and 32-bit ARM, built as the package preset builds
#       the native one, with Debian's cross compilers
# The RPMs and the Arch package hold the static musl binaries of the release
# archives in OUT, as they are. Every time in them is SOURCE_DATE_EPOCH, so
# two runs on one commit give the same bytes.
#
# Needs Debian's rpm, makepkg, pacman-package-manager, gettext-base,
# libarchive-tools, fakeroot, zstd, file, crossbuild-essential-arm64,
# crossbuild-essential-armhf and dpkg-dev (packaging/release.sh looks for
# them all before it builds anything).
#
#   SOURCE_DATE_EPOCH=... bash packaging/other-packages.sh OUT WORK VERSION
set -euo pipefail
[ $# -eq 3 ] && [ -n "${SOURCE_DATE_EPOCH:-}" ] ||
  { echo "usage: SOURCE_DATE_EPOCH=... $0 OUT WORK VERSION"; exit 2; }
out=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
version=$3
cd "$(dirname "$0")/.."
jobs=${CALPAGE_JOBS:-4}
packager="calpage packager <packager@calpage.invalid>"
export SOURCE_DATE_EPOCH

# The version is written in each recipe too; a release that forgets one
# stops here.
[ "$(sed -n 's/^Version: *//p' packaging/rpm/calpage.rpmbuild)" = "$version" ] ||
  { echo "other-packages: packaging/rpm/calpage.rpmbuild is not for version $version"; exit 1; }
[ "$(sed -n 's/^pkgver=//p' packaging/arch/PKGBUILD)" = "$version" ] ||
  { echo "other-packages: packaging/arch/PKGBUILD is not for version $version"; exit 1; }
for cpu in x86_64 aarch64; do
  [ -f "$out/calpage-$version-$cpu-linux-musl.tar.gz" ] ||
    { echo "other-packages: no calpage-$version-$cpu-linux-musl.tar.gz in $out"; exit 1; }
done

# Runs a command with its output in a log, whose tail is shown if it fails.
logged() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -n 30 "$log"; echo "other-packages: failed: $*"; exit 1; }
}

# The RPMs.
rm -rf "$work/rpm"
for cpu in x86_64 aarch64; do
  logged "$work/rpm-$cpu.log" rpmbuild -bb --target "$cpu" --define "_topdir $work/rpm" \
    --define "_sourcedir $out" --define "packager $packager" packaging/rpm/calpage.rpmbuild
  cp "$work/rpm/RPMS/$cpu/calpage-$version-1.$cpu.rpm" "$out/"
done

# The Arch package, built in one fixed folder: makepkg records its build
# folders in the package, as Arch's own builds record theirs. makepkg
# refuses to run as root, so root runs it as nobody (packaging/builder.sh).
arch=/tmp/calpage-makepkg
# The lock is opened for reading, so that any user can take it whoever made it.
[ -e "$arch.lock" ] || : >"$arch.lock"
exec {lock}<"$arch.lock"
flock "$lock"
trap 'rm -rf "$arch"' EXIT
rm -rf "$arch"
mkdir -p "$arch/src"
cp packaging/arch/PKGBUILD "$out/calpage-$version-x86_64-linux-musl.tar.gz" "$arch/src/"
sum=$(sha256sum "$arch/src/calpage-$version-x86_64-linux-musl.tar.gz")
sed -i "s/^sha256sums=.*/sha256sums=('${sum%% *}')/" "$arch/src/PKGBUILD"
# shellcheck source=packaging/builder.sh
. packaging/builder.sh
[ "$(id -u)" -ne 0 ] || chown -R nobody:nogroup "$arch"
# It lists the Arch packages installed on the build machine, of which there
# are none, and says so on standard error.
(cd "$arch/src" && logged "$work/arch.log" as_builder env PATH="$builder_path" HOME="$arch" BUILDDIR="$arch/build" \
  PKGDEST="$arch/out" SRCDEST="$arch/src" PKGEXT=.pkg.tar.zst PACKAGER="$packager" makepkg --noprogressbar)
cp "$arch/out/calpage-$version-1-x86_64.pkg.tar.zst" "$out/"
rm -rf "$arch"
trap - EXIT
flock -u "$lock"

# The Debian packages for ARM: Debian's flags for the target, glibc shared,
# and the dependencies as dpkg-shlibdeps finds them in the cross C library,
# less the architecture that names it on the build machine.
declare -A triplet=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
for deb_arch in arm64 armhf; do
  t=${triplet[$deb_arch]}
  build=$work/debian-$deb_arch
  flags=(-B "$build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="${t%%-*}" -DCMAKE_CXX_COMPILER="$t-g++"
    -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE="$deb_arch" -DCALPAGE_DEBIAN_DEPENDS=)
  [ "$deb_arch" != armhf ] || flags+=(-DCMAKE_CXX_FLAGS=-Wno-psabi)  # notes on a GCC 7.1 ABI change
  logged "$build.log" env DEB_HOST_ARCH="$deb_arch" cmake --preset package "${flags[@]}"
  logged "$build-build.log" cmake --build "$build" -j "$jobs"
  rm -rf "$build/shlibdeps"
  mkdir -p "$build/shlibdeps/debian"
  : >"$build/shlibdeps/debian/control"
  depends=$(cd "$build/shlibdeps" && dpkg-shlibdeps -O -l"/usr/$t/lib" -e "$build/calpage" 2>/dev/null |
    sed -n "s/^shlibs:Depends=//p" | sed "s/:$deb_arch\b//g")
  [ -n "$depends" ] || { echo "other-packages: dpkg-shlibdeps found no dependency for $deb_arch"; exit 1; }
  logged "$build.log" env DEB_HOST_ARCH="$deb_arch" cmake "$build" -DCALPAGE_DEBIAN_DEPENDS="$depends"
  (cd "$build" && rm -f calpage_*.deb && logged "$build-cpack.log" cpack -G DEB)
  cp "$build/calpage_${version}_$deb_arch.deb" "$out/"
done
