#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release command on a machine that lacks a program it runs: within
# seconds it names the program and the Debian package that has it, in one
# message, exits 1, and has built nothing: no work folder made, the output
# folder not made, or as an earlier run left it. Each case runs it with the
# programs of PATH less one. As root, makepkg's programs are looked for as
# nobody, who runs it: one kept in a folder that only root can search
# counts as missing.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # nobody searches the folders of PATH made here
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
state() { (cd "$1" && find . -printf '%p %y\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }

# A folder of links to every program on PATH but NAME, the first of each name.
without() {
  local bin=$1 name=$2 folder entry
  declare -A seen=([$name]=1)
  local links=()
  mkdir -p "$bin"
  IFS=: read -r -a folders <<<"$PATH"
  for folder in "${folders[@]}"; do
    for entry in "$folder"/*; do
      [ -x "$entry" ] && [ ! -d "$entry" ] && [ -z "${seen[${entry##*/}]:-}" ] || continue
      seen[${entry##*/}]=1
      links+=("$entry")
    done
  done
  ln -s -t "$bin" "${links[@]}"
}

# program | the package named for it | where it is kept instead ("closed": a
# folder of PATH that only root can search; "": nowhere)
cases=("zip|zip|" "rpmbuild|rpm|" "s390x-linux-gnu-g++|crossbuild-essential-s390x|"
  "arm-linux-gnueabihf-g++|crossbuild-essential-armhf|" "makepkg|makepkg|" "bsdtar|libarchive-tools|")
if [ "$(id -u)" -eq 0 ] && command -v bsdtar >/dev/null; then
  cases+=("bsdtar|libarchive-tools|closed")
fi
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
for i in "${!cases[@]}"; do
  IFS='|' read -r program package kept <<<"${cases[$i]}"
  name="$program${kept:+ in a closed folder}"
  dir=$work/$i
  without "$dir/bin" "$program"
  path=$dir/bin
  if [ "$kept" = closed ]; then
    mkdir -m 700 "$dir/closed"
    ln -s "$(command -v "$program")" "$dir/closed/"
    path=$dir/closed:$path
  fi
  # Output folders: none yet, and one holding an earlier run's file.
  mkdir -p "$dir/earlier"
  echo "an earlier run's" >"$dir/earlier/calpage-$version-win64.zip"
  (cd "$dir/earlier" && sha256sum "calpage-$version-win64.zip" | tee "calpage-$version-win64.zip.sha256" >SHA256SUMS)
  before=$(state "$dir/earlier")
  for out in new earlier; do
    start=$(date +%s%N)
    status=0
    (cd "$dir" && PATH=$path CALPAGE_RELEASE_WORK=work bash "$source/packaging/release.sh" "$out") >"$dir/$out.log" 2>&1 ||
      status=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$status" -eq 1 ] || fail "$name, $out folder: exit $status, not 1"
    [ "$ms" -lt 10000 ] || fail "$name, $out folder: took $ms ms"
    said=$(cat "$dir/$out.log")
    missing=$(sed -n 's/^release: missing //p' <<<"$said")
    packages=$(sed -n "s/^release: nothing was built; install Debian's packages: apt-get install //p" <<<"$said")
    [[ ", $missing," == *", $program"[\ ,]* ]] || fail "$name, $out folder: $program not named: $said"
    [[ " $packages " == *" $package "* ]] || fail "$name, $out folder: package $package not named: $said"
    [ "$(wc -l <<<"$said")" -eq 2 ] || fail "$name, $out folder: said more than its two lines: $said"
    [ ! -e "$dir/work" ] || fail "$name, $out folder: the work folder was made"
  done
  [ ! -e "$dir/new" ] || fail "$name: the output folder was made"
  [ "$(state "$dir/earlier")" = "$before" ] || fail "$name: the earlier run's folder changed"
done
echo "release tools: ${#cases[@]} programs missing in turn, $failures failed"
[ "$failures" -eq 0 ]
