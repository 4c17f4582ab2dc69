#!/usr/bin/env bash
# Installs calpage with cmake --install and packs it with cpack, then checks
# each result: its files, the package's metadata, that the installed binary
# draws a page and that the man page renders without a warning.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

check_tree() {
  local root=$1 what=$2
  [ -x "$root/usr/bin/calpage" ] || fail "$what: no executable usr/bin/calpage"
  [ -f "$root/usr/share/man/man1/calpage.1" ] || fail "$what: no usr/share/man/man1/calpage.1"
  local first
  # In a session of its own: with standard output a pipe, calpage draws on
  # the controlling terminal, and that must not be the developer's.
  first=$(setsid -w "$root/usr/bin/calpage" 12 1993 </dev/null | head -n 1 | tr -d '\r')
  [ "$first" = "          December, 1993" ] || fail "$what: installed calpage wrote '$first'"
  local page=$root/usr/share/man/man1/calpage.1 warnings
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || echo "man failed")
  warnings+=$(groff -ww -z -man -Tutf8 "$page" 2>&1 || echo "groff failed")
  [ -z "$warnings" ] || fail "$what: man page warnings: $warnings"
}

DESTDIR="$work/installed" cmake --install "$build" --prefix /usr --strip >/dev/null
check_tree "$work/installed" "cmake --install"

(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/*.deb)
dpkg-deb -x "$deb" "$work/unpacked"
check_tree "$work/unpacked" "package"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort | tr '\n' ' ')
[ "$contents" = "./usr/bin/calpage ./usr/share/man/man1/calpage.1 " ] || fail "package holds: $contents"
for field in Package:calpage Version:1.0.0 "Architecture:$(dpkg --print-architecture)" Section:utils; do
  value=$(dpkg-deb -f "$deb" "${field%%:*}")
  [ "$value" = "${field#*:}" ] || fail "package field ${field%%:*} is '$value'"
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "package has no Maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "package has no Description"

echo "package: $(basename "$deb"), $failures failed"
[ "$failures" -eq 0 ]
