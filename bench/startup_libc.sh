#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a run of the shipped calpage costs over a program that does nothing,
# built the same way: the x86_64 musl binary of the release archive (zig c++,
# clang with libc++, static) and the glibc binary of the amd64 Debian package
# (g++, the C library shared), each beside `int main(){return 0;}` compiled
# and linked with the very commands that built it (its build folder's
# flags.make and link.txt) and stripped as it was. For each: instructions
# (callgrind, exact), minor page faults (getrusage, median) and wall time
# (hyperfine, paired: see below), all with an empty environment, standard
# input from /dev/null and standard output to /dev/null: the page path of
# `calpage 12 1993` with no terminal. The instructions are also counted on a
# pseudo-terminal (TERM=xterm under script), calpage's display path. The
# aarch64 musl binary and the arm64 Debian package's binary, each beside its
# own empty main, are counted under qemu-user one instruction at a time
# (valgrind runs only native binaries): no terminal, instructions only.
# It also gives the size of the binary in every static Linux archive of the
# release.
# Wall time is paired: ROUNDS rounds, each one hyperfine run of RUNS runs of
# calpage and of its empty program, one after the other; the ratio is the
# median over the rounds of each round's ratio of medians, so that a machine
# whose speed drifts moves both sides of a ratio alike.
# A benchmark, not a test: it is in no suite. Make the release first
# (bash packaging/release.sh).
#
# Usage: bench/startup_libc.sh [ARTEFACTS [RELEASE_WORK [BUILD_FOLDER]]]
#   ARTEFACTS     the release command's output (default build/release-artefacts)
#   RELEASE_WORK  its builds (default build/release-work)
#   BUILD_FOLDER  this script's files (default build/startup)
# Environment:
#   RUNS           hyperfine runs per command and round (default 100; 0: no
#                  wall time)
#   ROUNDS         rounds of wall time (default 30)
#   MUSL_LIMIT     fail when either musl binary's own instructions, no
#                  terminal, are over this many (CI sets it)
#   DEB_LIMIT      fail when the amd64 package binary's own instructions, no
#                  terminal, are over this many (CI sets it)
#   SIZE_LIMIT     fail when a static musl archive's binary is over this many bytes
set -euo pipefail
cd "$(dirname "$0")/.."
artefacts=$(realpath "${1:-build/release-artefacts}")
work=$(realpath "${2:-build/release-work}")
out=$(realpath -m "${3:-build/startup}")
runs=${RUNS:-100}
rounds=${ROUNDS:-30}

missing=()
[ "$runs" -eq 0 ] || command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v script >/dev/null || missing+=(bsdutils)
command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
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
arm_deb=$(ls "$artefacts"/calpage_*_arm64.deb)
take_from_archive "$archive" musl
take_from_archive "$arm_archive" musl-arm64
take_from_package() {  # PACKAGE NAME
  dpkg-deb --fsys-tarfile "$1" | tar -xf - -C "$linked" --strip-components=3 ./usr/bin/calpage
  mv "$linked/calpage" "$linked/$2-calpage"
}
take_from_package "$deb" glibc
take_from_package "$arm_deb" glibc-arm64

# `int main` built by BUILD's own compile and link commands for calpage.
echo 'int main() { return 0; }' >"$out/nothing.cpp"
build_nothing() {  # BUILD OUTPUT
  local build=$1 output=$2 flags compiler
  flags=$build/CMakeFiles/calpage.dir/flags.make
  compiler=$(sed -n 's/^# compile CXX with //p' "$flags")
  # shellcheck disable=SC2046
  (cd "$build" && eval "$compiler $(sed -n 's/^CXX_DEFINES = //p; s/^CXX_FLAGS = //p' "$flags" | tr '\n' ' ')" \
    -c "$out/nothing.cpp" -o "$out/nothing.o")
  # calpage's own objects out, the empty main in main's place.
  (cd "$build" && eval "$(sed "s| CMakeFiles/calpage.dir/src/driver/main.cpp.o | $out/nothing.o |;
    s| CMakeFiles/calpage.dir/[^ ]*\.o||g; s| -o calpage | -o $output |;
    s| libcalpage_[a-z]*\.a||g" CMakeFiles/calpage.dir/link.txt)")
}
build_nothing "$work/x86_64-linux-musl" "$linked/musl-nothing"
build_nothing "$work/aarch64-linux-musl" "$linked/musl-arm64-nothing"
build_nothing "$work/package" "$linked/glibc-nothing"
build_nothing "$work/debian-arm64" "$linked/glibc-arm64-nothing"
# As the packages' binaries: no .comment, stripped as cpack strips them, with
# the build's own tools.
for lib in glibc glibc-arm64; do
  build=$work/package
  [ "$lib" = glibc ] || build=$work/debian-arm64
  "$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")" --remove-section=.comment "$linked/$lib-nothing"
  "$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")" "$linked/$lib-nothing"
done
# Every program a plain copy: a file just written by the linker starts some
# 30 us slower here than a copy of it (seen with hyperfine), which would be
# measured as the program's own time. The same two names in every folder:
# musl's start-up scans the program's path, so a program and the empty one it
# is set against have paths of one length.
for lib in glibc glibc-arm64 musl musl-arm64; do
  mkdir -p "$out/$lib"
  for name in calpage nothing; do cp "$linked/$lib-$name" "$out/$lib/$name"; done
done

programs=(glibc/calpage glibc/nothing musl/calpage musl/nothing)
command_of() { case $1 in */calpage) echo "$out/$1 12 1993";; *) echo "$out/$1";; esac; }

log=$(mktemp)
json=$(mktemp)
trap 'rm -f "$log" "$json" "$json".*' EXIT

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
  # are the instructions run. A dynamic program's loader and C library come
  # from Debian's cross C library.
  env -i "$(command -v qemu-aarch64-static)" -L /usr/aarch64-linux-gnu -singlestep -d exec,nochain -D "$log" "$@" \
    </dev/null >/dev/null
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

# Wall time, paired (see the top): each round one hyperfine run of a
# calpage and its empty program, in a session of its own so that neither has
# a controlling terminal, and with hyperfine's empty environment.
declare -A wall_calpage wall_nothing wall_ratio
paired_wall() {  # LIB: the medians of calpage and nothing, and their ratio
  local lib=$1 round
  for round in $(seq "$rounds"); do
    env -i "$(command -v setsid)" -w "$(command -v hyperfine)" -N --warmup 20 --runs "$runs" \
      --export-json "$json.$round" "$(command_of "$lib/calpage")" "$(command_of "$lib/nothing")" </dev/null >/dev/null 2>&1
  done
  read -r "wall_calpage[$lib]" "wall_nothing[$lib]" "wall_ratio[$lib]" < <(python3 - "$json" "$rounds" <<'EOF'
import json, statistics, sys
rounds = [json.load(open(f"{sys.argv[1]}.{r}"))["results"] for r in range(1, int(sys.argv[2]) + 1)]
a = [r[0]["median"] for r in rounds]
b = [r[1]["median"] for r in rounds]
ratios = [x / y for x, y in zip(a, b)]
print(round(statistics.median(a) * 1e6), round(statistics.median(b) * 1e6),
      f"{statistics.median(ratios):.3f}x ({min(ratios):.2f}-{max(ratios):.2f})")
EOF
  )
  rm -f "$json".*
}
if [ "$runs" -gt 0 ]; then
  for lib in glibc musl; do paired_wall "$lib"; done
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
wall_of() {  # PROGRAM: its median wall time in the paired rounds
  local lib=${1%/*}
  [ -n "${wall_ratio[$lib]:-}" ] || { echo -; return; }
  case $1 in */calpage) echo "${wall_calpage[$lib]}";; *) echo "${wall_nothing[$lib]}";; esac
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "shipped: $(basename "$archive"), $(basename "$arm_archive"), $(basename "$deb"), $(basename "$arm_deb")"
printf '%-19s %14s %14s %12s %12s\n' "" "instructions" "on a terminal" "page faults" "median"
for p in "${programs[@]}"; do
  printf '%-19s %14s %14s %12s %9s us\n' "$p" "${count[$p]}" "${terminal_count[$p]}" "${fault_count[$p]}" "$(wall_of "$p")"
done
for p in musl-arm64/calpage musl-arm64/nothing glibc-arm64/calpage glibc-arm64/nothing; do
  # shellcheck disable=SC2046
  count[$p]=$(instructions_under_qemu $(command_of "$p"))
  printf '%-19s %14s %14s %12s %9s us\n' "$p" "${count[$p]}" - - -
done
for lib in glibc musl; do
  echo "$lib: calpage over nothing: $((count[$lib/calpage] - count[$lib/nothing])) instructions" \
    "($((terminal_count[$lib/calpage] - terminal_count[$lib/nothing])) on a terminal)," \
    "$((fault_count[$lib/calpage] - fault_count[$lib/nothing])) page faults${wall_ratio[$lib]:+, wall time ${wall_ratio[$lib]}}"
done
for lib in musl-arm64 glibc-arm64; do
  echo "$lib: calpage over nothing: $((count[$lib/calpage] - count[$lib/nothing])) instructions (qemu-user)"
done

# The static archives' binaries, as a user unpacks them.
failed=0
echo "static binaries, bytes${SIZE_LIMIT:+ (limit $SIZE_LIMIT)}:"
for static in "$artefacts"/calpage-*-linux-*.tar.gz; do
  name=$(basename "$static" .tar.gz)
  size=$(tar -xzOf "$static" --wildcards '*/calpage' | wc -c)
  printf '  %-40s %8s\n' "$name" "$size"
  if [ -n "${SIZE_LIMIT:-}" ] && [[ $name == *-musl* ]] && [ "$size" -gt "$SIZE_LIMIT" ]; then
    echo "the binary of $name, $size bytes, is over $SIZE_LIMIT"
    failed=1
  fi
done
if [ -n "${MUSL_LIMIT:-}" ]; then
  for lib in musl musl-arm64; do
    own=$((count[$lib/calpage] - count[$lib/nothing]))
    [ "$own" -le "$MUSL_LIMIT" ] || { echo "the $lib binary's own work, $own instructions, is over $MUSL_LIMIT"; failed=1; }
  done
fi
if [ -n "${DEB_LIMIT:-}" ]; then
  own=$((count[glibc/calpage] - count[glibc/nothing]))
  [ "$own" -le "$DEB_LIMIT" ] || { echo "the amd64 package binary's own work, $own instructions, is over $DEB_LIMIT"; failed=1; }
fi
[ "$failed" -eq 0 ]
