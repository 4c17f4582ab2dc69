#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs calpage with cmake --install and checks the tree; then builds the
# Debian package twice from copies of the source in two folders, one after the
# other, and checks that the two are the same bytes, that the package holds
# what it should, that its binary draws a page with only the C library shared,
# that the man page renders without a warning and, with --lintian or when
# lintian is installed, that lintian --pedantic has nothing to say.
# Usage: check_package.sh BUILD_DIR [--lintian]
set -euo pipefail
# Nothing here may reach the terminal the check was started from: no
# controlling terminal, no standard input.
if [ -z "${CALPAGE_CHECK_DETACHED:-}" ]; then
  CALPAGE_CHECK_DETACHED=1 exec setsid -w bash "$0" "$@" </dev/null
fi
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
lint=${2:-}

missing=()
for program in cmake dpkg-deb dpkg-parsechangelog dpkg-shlibdeps file gzip man groff readelf objdump; do
  command -v "$program" >/dev/null || missing+=("$program")
done
if [ "$lint" = --lintian ] || command -v lintian >/dev/null; then
  command -v lintian >/dev/null || missing+=(lintian)
  lint=--lintian
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "package: cannot check, not installed: ${missing[*]}"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_tree() {
  local root=$1 what=$2
  [ -x "$root/usr/bin/calpage" ] || fail "$what: no executable usr/bin/calpage"
  local first
  first=$("$root/usr/bin/calpage" 12 1993 </dev/null | head -n 1 | tr -d '\r')
  [ "$first" = "          December, 1993" ] || fail "$what: installed calpage wrote '$first'"
  local page=$root/usr/share/man/man1/calpage.1.gz warnings
  if [ -f "$page" ]; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || echo "man failed")
    warnings+=$(gzip -dc "$page" | groff -ww -z -man -Tutf8 2>&1 || echo "groff failed")
    [ -z "$warnings" ] || fail "$what: man page warnings: $warnings"
  else
    fail "$what: no usr/share/man/man1/calpage.1.gz"
  fi
  [ -f "$root/usr/share/doc/calpage/copyright" ] || fail "$what: no usr/share/doc/calpage/copyright"
  [ -f "$root/usr/share/doc/calpage/changelog.gz" ] || fail "$what: no usr/share/doc/calpage/changelog.gz"
}

DESTDIR="$work/installed" cmake --install "$build" --prefix /usr --strip >/dev/null
check_tree "$work/installed" "cmake --install"

# The package's times: SOURCE_DATE_EPOCH when the caller sets it, else the
# date of the changelog's top entry, which the build reads as
# dpkg-parsechangelog does.
package_time=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)}
# Two copies without git in folders of different names and depths, the second
# with other file times, built one after the other. Both with umask 022, as
# dpkg-buildpackage sets it: cpack gives the .deb's members the umask's modes.
copy_source() {
  mkdir -p "$1"
  tar -C "$source" --exclude=./.git --exclude='./build*' --exclude=./out --exclude=./Testing -cf - . | tar -C "$1" -xf -
}
copy_source "$work/one"
copy_source "$work/second/copy"
find "$work/second/copy" -exec touch -h -d '2001-09-09 01:46:40' {} +
debs=()
for tree in "$work/one" "$work/second/copy"; do
  if ! (cd "$tree" && umask 022 && cmake --workflow --preset package >"$tree.log" 2>&1); then
    fail "package build in $tree failed:"; tail -n 20 "$tree.log"
    exit 1
  fi
  debs+=("$(ls "$tree"/build/package/*.deb)")
done
sums=$(sha256sum "${debs[@]}" | awk '{print $1}' | sort -u)
[ "$(echo "$sums" | wc -l)" -eq 1 ] || fail "two builds of one source differ: $(echo $sums)"

deb=${debs[0]}
dpkg-deb -x "$deb" "$work/unpacked"
check_tree "$work/unpacked" "package"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')
expected="./usr/bin/calpage ./usr/share/doc/calpage/changelog.gz ./usr/share/doc/calpage/copyright ./usr/share/man/man1/calpage.1.gz "
[ "$contents" = "$expected" ] || fail "package holds: $contents"
times=$(TZ=UTC dpkg-deb -c "$deb" | awk '{print $4 " " $5}' | sort -u)
[ "$times" = "$(TZ=UTC date -d "@$package_time" '+%Y-%m-%d %H:%M')" ] || fail "package's file times: $(echo $times)"
for field in Package:calpage Version:1.0.0 "Architecture:$(dpkg --print-architecture)" Section:utils; do
  value=$(dpkg-deb -f "$deb" "${field%%:*}")
  [ "$value" = "${field#*:}" ] || fail "package field ${field%%:*} is '$value'"
done
case $(dpkg-deb -f "$deb" Depends) in libc6*) ;; *) fail "package depends on '$(dpkg-deb -f "$deb" Depends)'" ;; esac
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "package has no Maintainer"
changelog_version=$(gzip -dc "$work/unpacked/usr/share/doc/calpage/changelog.gz" | sed -n '1s/^calpage (\(.*\)).*/\1/p')
[ "$changelog_version" = 1.0.0 ] || fail "changelog's last entry is for '$changelog_version'"
binary=$work/unpacked/usr/bin/calpage
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case " $needed" in
  *" libc.so.6 "*) ;;
  *) fail "packaged binary is not linked to the shared C library: needs '$needed'" ;;
esac
for library in $needed; do
  case $library in libc.so.* | libm.so.* | ld-linux*) ;; *) fail "packaged binary needs $library" ;; esac
done
! readelf -S "$binary" | grep -q '\.comment' || fail "packaged binary has a .comment section"
# Debian's hardening flags: PIE, relro with immediate binding, the stack
# protector, checked calls.
readelf -h "$binary" | grep -q 'Type: *DYN' || fail "packaged binary is not position-independent"
readelf -lW "$binary" | grep -q GNU_RELRO || fail "packaged binary has no relro segment"
readelf -d "$binary" | grep -Eq '\((FLAGS|FLAGS_1)\).*NOW' || fail "packaged binary is not bound at once (-z now)"
symbols=$(readelf --dyn-syms -W "$binary")
grep -q ' __stack_chk_fail' <<<"$symbols" || fail "packaged binary has no stack protector"
grep -Eq ' __[a-z]+_chk' <<<"$symbols" || fail "packaged binary has no checked (fortified) call"
! grep -q -a "$work" "$binary" || fail "packaged binary holds its build folder"
# The oldest glibc the package can take is the newest version any of its
# symbols asks for: 2.34 for __libc_start_main of a program built on
# Debian 12, 2.35 for the static unwinder's _dl_find_object. A newer one
# shuts out Ubuntu 22.04 (glibc 2.35) for one symbol.
newest=$(objdump -T "$binary" | sed -n 's/.*(GLIBC_\([0-9.]*\)) *\([^ ]*\)$/\1 \2/p' | sort -V | tail -n 1)
[ "$(printf '%s\n' "${newest%% *}" 2.35 | sort -V | tail -n 1)" = 2.35 ] ||
  fail "packaged binary needs glibc ${newest%% *} for ${newest#* }"

if [ "$lint" = --lintian ]; then
  # Its remark about running as root goes to standard error.
  report=$(lintian --pedantic "$deb" 2>/dev/null) || fail "lintian failed"
  [ -z "$report" ] || fail "lintian --pedantic: $report"
fi

echo "package: $(basename "$deb"), sha256 $(echo $sums) from both builds, $failures failed"
[ "$failures" -eq 0 ]
