#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a run of the shipped calpage costs over a program that does nothing,
# built the same way: the x86_64 musl binary of the release archive (zig c++,
# clang with libc++, static) and the glibc binary of the Debian package (g++,
# the C library shared), each beside `int main(){return 0;}` compiled and
# linked with the very commands that built it (its build folder's flags.make
# and link.txt) and stripped as it was. For each: instructions (callgrind,
# exact), minor page faults (getrusage, median) and wall time (hyperfine,
# median), all with an empty environment, standard input from /dev/null and
# standard output to /dev/null: the page path of `calpage 12 1993` with no
# terminal. The instructions are also counted on a pseudo-terminal
# (TERM=xterm under script), calpage's display path. The aarch64 musl binary
# of the release archive, beside its own empty main, is counted under
# qemu-user one instruction at a time (valgrind runs only native binaries):
# no terminal, instructions only.
# A benchmark, not a test: it is in no suite. Make the release first
# (bash packaging/release.sh).
#
# Usage: bench/startup_libc.sh [ARTEFACTS [RELEASE_WORK [BUILD_FOLDER]]]
#   ARTEFACTS     the release command's output (default build/release-artefacts)
#   RELEASE_WORK  its builds (default build/release-work)
#   BUILD_FOLDER  this script's files (default build/startup)
# Environment:
#   RUNS           hyperfine runs per command (default 2000; 0: no wall time)
#   MUSL_LIMIT     fail when either musl binary's own instructions, no
#                  terminal, are over this many (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."
artefacts=$(realpath "${1:-build/release-artefacts}")
work=$(realpath "${2:-build/release-work}")
out=$(realpath -m "${3:-build/startup}")
runs=${RUNS:-2000}

missing=()
[ "$runs" -eq 0 ] || command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v script >/dev/null || missing+=(bsdutils)
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

rm -rf "$out"
mkdir -p "$out/linked"
linked=$out/linked
# The shipped binaries.
take_from_archive() {  # ARCHIVE NAME
  tar -xzf "$1" -C "$linked" --wildcards --strip-components=1 '*/calpage'
  mv "$linked/calpage" "$linked/$2-calpage"
}
archive=$(ls "$artefacts"/calpage-*-x86_64-linux-musl.tar.gz)
arm_archive=$(ls "$artefacts"/calpage-*-aarch64-linux-musl.tar.gz)
deb=$(ls "$artefacts"/calpage_*_amd64.deb)
take_from_archive "$archive" musl
take_from_archive "$arm_archive" musl-arm64
dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$linked" --strip-components=3 ./usr/bin/calpage
mv "$linked/calpage" "$linked/glibc-calpage"

# `int main` built by BUILD's own compile and link commands for calpage.
echo 'int main() { return 0; }' >"$out/nothing.cpp"
build_nothing() {  # BUILD OUTPUT
  local build=$1 output=$2 flags compiler
  flags=$build/CMakeFiles/calpage.dir/flags.make
  compiler=$(sed -n 's/^# compile CXX with //p' "$flags")
  # shellcheck disable=SC2046
  (cd "$build" && eval "$compiler $(sed -n 's/^CXX_DEFINES = //p; s/^CXX_FLAGS = //p' "$flags" | tr '\n' ' ')" \
    -c "$out/nothing.cpp" -o "$out/nothing.o")
  (cd "$build" && eval "$(sed "s| CMakeFiles/calpage.dir/src/driver/main.cpp.o | $out/nothing.o |; s| -o calpage | -o $output |;
    s| libcalpage_[a-z]*\.a||g" CMakeFiles/calpage.dir/link.txt)")
}
build_nothing "$work/x86_64-linux-musl" "$linked/musl-nothing"
build_nothing "$work/aarch64-linux-musl" "$linked/musl-arm64-nothing"
build_nothing "$work/package" "$linked/glibc-nothing"
# As the package's binary: no .comment, stripped as cpack strips it.
objcopy --remove-section=.comment "$linked/glibc-nothing"
strip "$linked/glibc-nothing"
# Every program a plain copy: a file just written by the linker starts some
# 30 us slower here than a copy of it (seen with hyperfine), which would be
# measured as the program's own time. The same two names in every folder:
# musl's start-up scans the program's path, so a program and the empty one it
# is set against have paths of one length.
for lib in glibc musl musl-arm64; do
  mkdir -p "$out/$lib"
  for name in calpage nothing; do cp "$linked/$lib-$name" "$out/$lib/$name"; done
done

programs=(glibc/calpage glibc/nothing musl/calpage musl/nothing)
command_of() { case $1 in */calpage) echo "$out/$1 12 1993";; *) echo "$out/$1";; esac; }

log=$(mktemp)
json=$(mktemp)
trap 'rm -f "$log" "$json"' EXIT

instructions() {  # COMMAND...: the instructions of one run, no terminal
  env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" </dev/null >/dev/null 2>"$log"
  grep -o 'Collected : [0-9]*' "$log" | grep -o '[0-9]*$'
}
instructions_on_terminal() {  # COMMAND...: the same on a pseudo-terminal of script's
  script -qec "env -i TERM=xterm valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file=$log $*" \
    /dev/null </dev/null >/dev/null
  grep -o 'Collected : [0-9]*' "$log" | grep -o '[0-9]*$'
}
instructions_under_qemu() {  # COMMAND...: the same for an aarch64 program
  # One instruction a block, each block logged as it runs: the log's lines
  # are the instructions run.
  env -i "$(command -v qemu-aarch64-static)" -singlestep -d exec,nochain -D "$log" "$@" </dev/null >/dev/null
  grep -c '^Trace' "$log"
}
faults() {  # COMMAND...: the median of minor page faults over 51 runs
  python3 - "$@" <<'EOF'
import os, statistics, subprocess, sys
counts = []
for _ in range(51):
    child = subprocess.Popen(sys.argv[1:], env={}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    counts.append(os.wait4(child.pid, 0)[2].ru_minflt)
print(int(statistics.median(counts)))
EOF
}

# Wall time: all four in one hyperfine run, in a session of their own so that
# none has a controlling terminal, and with hyperfine's empty environment.
hyperfine_commands=()
for p in "${programs[@]}"; do hyperfine_commands+=("$(command_of "$p")"); done
if [ "$runs" -gt 0 ]; then
  env -i "$(command -v setsid)" -w "$(command -v hyperfine)" -N --warmup 100 --runs "$runs" --export-json "$json" "${hyperfine_commands[@]}" \
    </dev/null >/dev/null 2>&1
fi

declare -A count terminal_count fault_count
for p in "${programs[@]}"; do
  # shellcheck disable=SC2046
  count[$p]=$(instructions $(command_of "$p"))
  # shellcheck disable=SC2046
  terminal_count[$p]=$(instructions_on_terminal $(command_of "$p"))
  # shellcheck disable=SC2046
  fault_count[$p]=$(faults $(command_of "$p"))
done
median_us() {
  [ "$runs" -gt 0 ] || { echo -; return; }
  python3 -c "import json; print(round(json.load(open('$json'))['results'][$1]['median'] * 1e6))"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "shipped: $(basename "$archive"), $(basename "$arm_archive"), $(basename "$deb")"
printf '%-18s %14s %14s %12s %12s\n' "" "instructions" "on a terminal" "page faults" "median"
for i in "${!programs[@]}"; do
  p=${programs[$i]}
  printf '%-18s %14s %14s %12s %9s us\n' "$p" "${count[$p]}" "${terminal_count[$p]}" "${fault_count[$p]}" "$(median_us "$i")"
done
for p in musl-arm64/calpage musl-arm64/nothing; do
  # shellcheck disable=SC2046
  count[$p]=$(instructions_under_qemu $(command_of "$p"))
  printf '%-18s %14s %14s %12s %9s us\n' "$p" "${count[$p]}" - - -
done
for lib in glibc musl; do
  echo "$lib: calpage over nothing: $((count[$lib/calpage] - count[$lib/nothing])) instructions" \
    "($((terminal_count[$lib/calpage] - terminal_count[$lib/nothing])) on a terminal)," \
    "$((fault_count[$lib/calpage] - fault_count[$lib/nothing])) page faults"
done
echo "musl-arm64: calpage over nothing: $((count[musl-arm64/calpage] - count[musl-arm64/nothing])) instructions (qemu-user)"
if [ -n "${MUSL_LIMIT:-}" ]; then
  for lib in musl musl-arm64; do
    own=$((count[$lib/calpage] - count[$lib/nothing]))
    [ "$own" -le "$MUSL_LIMIT" ] || { echo "the $lib binary's own work, $own instructions, is over $MUSL_LIMIT"; exit 1; }
  done
fi
