#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The cost of one whole run of calpage, side by side with /bin/true and
# cal 12 1993: wall time with hyperfine, instructions with callgrind (exact
# and repeatable). Not part of the test suite.
# Usage: bench/startup.sh [CALPAGE]
#   (default: the binary of the Debian package that packaging/release.sh
#   left in build/release-artefacts, as a user installs it)
set -euo pipefail
cd "$(dirname "$0")/.."
shipped=$(mktemp -d)
json=$(mktemp)
trap 'rm -rf "$json" "$shipped" callgrind.startup.*' EXIT
if [ $# -gt 0 ]; then
  calpage=$(realpath "$1")
else
  deb=$(ls build/release-artefacts/calpage_*_"$(dpkg --print-architecture)".deb 2>/dev/null) ||
    { echo "make the release first: bash packaging/release.sh"; exit 1; }
  dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$shipped" ./usr/bin/calpage
  calpage=$shipped/usr/bin/calpage
fi
[ -x "$calpage" ] || { echo "no program at $calpage"; exit 1; }

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v cal >/dev/null || missing+=(ncal)
command -v valgrind >/dev/null || missing+=(valgrind)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# No terminal anywhere: hyperfine runs in a session of its own, so no command
# has a controlling terminal, and it sends their output to /dev/null, so
# calpage takes its standard-output path. The three alternate within one run.
export LC_ALL=C
setsid -w hyperfine -N --warmup 100 --runs 3000 --export-json "$json" \
  "$calpage 12 1993" /bin/true "cal 12 1993" </dev/null >/dev/null 2>&1

median() { python3 -c "import json,sys; r=json.load(open('$json'))['results']; print(r[$1]['median'])"; }
calpage_time=$(median 0)
true_time=$(median 1)
cal_time=$(median 2)

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=callgrind.startup.%p "$@" </dev/null >/dev/null 2>callgrind.startup.log
  grep -o 'Collected : [0-9]*' callgrind.startup.log | grep -o '[0-9]*$'
}
calpage_count=$(instructions "$calpage" 12 1993)
true_count=$(instructions /bin/true)
cal_count=$(instructions cal 12 1993)

ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
us() { python3 -c "print(f'{$1*1e6:.0f} us')"; }
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
printf '%-22s %12s %14s\n' "" "median" "instructions"
printf '%-22s %12s %14s\n' "calpage 12 1993" "$(us "$calpage_time")" "$calpage_count"
printf '%-22s %12s %14s\n' "/bin/true" "$(us "$true_time")" "$true_count"
printf '%-22s %12s %14s\n' "cal 12 1993" "$(us "$cal_time")" "$cal_count"
echo "calpage / true: time $(ratio "$calpage_time" "$true_time"), instructions $(ratio "$calpage_count" "$true_count")"
echo "calpage / cal:  time $(ratio "$calpage_time" "$cal_time"), instructions $(ratio "$calpage_count" "$cal_count")"
