#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's install lines exactly as written, in a bare Debian 12 root
# made with debootstrap --variant=minbase: the archive's lines and the .deb's,
# each as root (no sudo there) and as a user who has sudo, each followed by
# `man calpage`. Needs root, debootstrap and Debian's archive; it takes a few
# minutes, so it is run by hand, not by CI (install_lines.sh runs the same
# lines there in a scratch prefix).
#
#   bash tests/package/bare_debian.sh ARTEFACTS [ROOT]   (ROOT: a new folder)
set -euo pipefail
artefacts=$(cd "$1" && pwd)
root=${2:-$(mktemp -d)/bookworm}
source=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The README's fenced block that holds LINE.
block() {
  awk -v line="$2" '/^ *```/ { if (inside) { if (found) { print text; exit } inside = 0; text = ""; next } inside = 1; next }
       inside { sub(/^  /, ""); text = text $0 "\n"; if (index($0, line)) found = 1 }' "$1"
}
archive_lines=$(block "$source/README.md" "install -m 755 calpage")
deb_lines=$(block "$source/README.md" "apt install ./calpage_")
[ -n "$archive_lines" ] && [ -n "$deb_lines" ] || { echo "no install lines in the README"; exit 1; }

[ -d "$root/usr" ] || debootstrap --variant=minbase bookworm "$root" >"$root.log" 2>&1
cp /etc/resolv.conf "$root/etc/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root apt-get update -qq
in_root sh -c 'command -v sudo' && { echo "the root has sudo already"; exit 1; }
mkdir -p "$root/home/download"
for file in "calpage-$version-x86_64-linux-musl.tar.gz" "calpage_${version}_amd64.deb"; do
  cp "$artefacts/$file" "$artefacts/$file.sha256" "$root/home/download/"
done
chmod -R a+rX "$root/home/download"

# man's first need on a minimal system, as the README says.
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq man-db >/dev/null
shows_page() {  # WHO WHERE: man finds the page WHERE and renders it
  local found
  found=$(in_root man -w calpage 2>&1) || true
  # Debian's /usr/local/man is a link to share/man.
  [ "$(in_root readlink -f "$found")" = "$2" ] || fail "$1: man -w calpage gives '$found', not $2"
  in_root sh -c 'MANPAGER=cat MANWIDTH=80 man calpage' 2>/dev/null | grep -q '^NAME' || fail "$1: man calpage shows no page"
  [ "$(in_root calpage 12 1993 </dev/null | head -n 1 | tr -d '\r')" = "          December, 1993" ] ||
    fail "$1: the installed calpage draws no page"
}
remove_all() {
  # As debootstrap left it: share/man there, man1 in it not.
  rm -rf "$root/tmp/unpacked" "$root/usr/local/bin/calpage" "$root/usr/local/share/man/man1"
  in_root dpkg --purge calpage >/dev/null 2>&1 || true
}
as_root() { in_root bash -e -c "cd /tmp && cp -r /home/download unpacked && cd unpacked && $1"; }
as_user() { in_root su - user -c "cd /tmp && cp -r /home/download unpacked && cd unpacked && $1"; }

for who in root user; do
  if [ "$who" = user ]; then
    DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq sudo >/dev/null
    in_root useradd -m -s /bin/bash user
    echo 'user ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/user"
    chmod 440 "$root/etc/sudoers.d/user"
  fi
  remove_all
  "as_$who" "$archive_lines" >"$root.$who-archive.log" 2>&1 || fail "$who: the archive's lines failed: $(cat "$root.$who-archive.log")"
  shows_page "$who, archive" /usr/local/share/man/man1/calpage.1
  remove_all
  "as_$who" "$deb_lines" >"$root.$who-deb.log" 2>&1 || fail "$who: the .deb's line failed: $(cat "$root.$who-deb.log")"
  shows_page "$who, .deb" /usr/share/man/man1/calpage.1.gz
done
remove_all

echo "bare Debian 12 ($root): the README's lines as root and with sudo, $failures failed"
[ "$failures" -eq 0 ]
