#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release's static Linux binaries write what the x86_64 one writes: each
# archive's calpage is run, under qemu-user where its CPU is foreign (i686
# natively), through the runs of the whole-run tests (tests/run/run_test.cpp)
# that give a page or a message: the arguments joined, huge and strange
# ones, standard output to a file, /dev/full, closed, a pipe with no reader
# and under a file size limit, standard input and error closed, and odd
# TERM and locale settings. Standard output, standard error and the exit
# status of every run must be the x86_64 archive's, byte for byte; the
# whole-run tests hold the x86_64 binary's own against the expected texts.
# Needs qemu-user-static.
#
#   bash tests/package/same_runs.sh ARTEFACTS
set -euo pipefail
artefacts=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(calpage VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Target: how its binary is started ("-": directly).
targets=(aarch64-linux-musl armv7-linux-musleabihf i686-linux-musl riscv64-linux-musl ppc64le-linux-musl
  s390x-linux-gnu)
declare -A emulator=([x86_64-linux-musl]=- [aarch64-linux-musl]=qemu-aarch64-static
  [armv7-linux-musleabihf]=qemu-arm-static [i686-linux-musl]=- [riscv64-linux-musl]=qemu-riscv64-static
  [ppc64le-linux-musl]=qemu-ppc64le-static [s390x-linux-gnu]=qemu-s390x-static)

# A megabyte of argument text in 16 arguments, as the whole-run tests give it.
megabyte() {
  local fill
  fill=$(head -c 65536 /dev/zero | tr '\0' "$1")
  for _ in $(seq 16); do printf '%s\0' "$fill"; done
}
every_byte=()
for c in $(seq 1 255); do printf -v byte "\\$(printf %03o "$c")"; every_byte+=("$byte"); done

# Runs the program of the command line in RUN (the emulator and the binary)
# through every case, each into OUT/N.out, N.err and N.status.
runs() {
  local out=$1; shift
  local run=("$@") n=0 args
  mkdir -p "$out"
  one() {  # HOW ARGUMENT...: standard output and so on as HOW says
    local how=$1; shift
    n=$((n + 1))
    local o=$out/$n
    echo "$how $*" >"$o.case"
    if [ "$how" = no-growth ]; then
      # Standard error a pipe, which the limit does not bind.
      (ulimit -f 0; exec </dev/null >"$o.out"; exec "${run[@]}" "$@") 2>&1 | cat >"$o.err" &&
        echo 0 >"$o.status" || echo $? >"$o.status"  # the run's, by pipefail
      return
    fi
    (
      exec </dev/null
      case $how in
        file) exec >"$o.out" 2>"$o.err" ;;
        full) exec >/dev/full 2>"$o.err" ;;
        full-no-error) exec >/dev/full 2>&- ;;
        closed) exec >&- 2>"$o.err" ;;
        no-reader) exec >&5 2>"$o.err" ;;
        no-input) exec <&- >"$o.out" 2>"$o.err" ;;
        no-error) exec >"$o.out" 2>&- ;;
        nothing-but-output) exec <&- >"$o.out" 2>&- ;;
        TERM=) unset TERM; exec >"$o.out" 2>"$o.err" ;;
        *=*) export "${how?}" 2>/dev/null; exec >"$o.out" 2>"$o.err" ;;
      esac
      trap - PIPE XFSZ
      exec "${run[@]}" "$@"
    ) && echo 0 >"$o.status" || echo $? >"$o.status"
  }
  one file 12 1993
  one file "12 1993"
  one file 12 19 93
  one file "" 12 "" 1993
  one file
  one file 13 1993
  one file 12 "1993>X"
  for how in full closed; do one "$how" 12 1993; one "$how" 13 1993; done
  one full "12|1993"
  # A pipe whose reader has left: a FIFO opened both ways, then its reading end closed.
  mkfifo "$out/fifo"
  exec 4<>"$out/fifo" 5>"$out/fifo" 4<&-
  one no-reader 12 1993
  exec 5>&-
  for how in no-input no-error nothing-but-output TERM= $'TERM=\e[31mgarbage\a' TERM=no-such-terminal-entry TERM=dumb \
      LC_ALL=de_DE.UTF-8 LC_NUMERIC=fr_FR.UTF-8; do
    one "$how" 12 1993; one "$how" 1.5E1 1993; one "$how" 1,5 1993.5
  done
  one full-no-error 12 1993
  mapfile -d '' args < <(megabyte 9); one file "${args[@]}"
  mapfile -d '' args < <(megabyte ' '); one file 12 "${args[@]}" 1993
  mapfile -d '' args < <(megabyte x); one file "${args[@]}"
  mapfile -d '' args < <(megabyte 7); one file 12 "${args[@]}" "|"
  one file "${every_byte[@]}"
  one file $'\xff\xfe' 1993
  for arguments in "12 1993" "13 1993"; do
    # shellcheck disable=SC2086
    one no-growth $arguments
  done
}

x86=calpage-$version-x86_64-linux-musl
tar -C "$work" -xzf "$artefacts/$x86.tar.gz" "$x86/calpage"
runs "$work/x86_64-linux-musl" "$work/$x86/calpage"
count=$(find "$work/x86_64-linux-musl" -name '*.case' | wc -l)
# That the runs are what they say: a few of the x86_64 binary's outcomes.
sample() {  # CASE FILE TEXT: the outcome of the first run of CASE
  local n
  n=$(grep -lx -- "$1" "$work"/x86_64-linux-musl/*.case | head -n 1)
  grep -qF -- "$3" "${n%.case}.$2" || { echo "the x86_64 binary's run '$1' gave no '$3' in its $2"; exit 1; }
}
sample "file 12 1993" out "December, 1993"
sample "full 12 1993" err "calpage: write error: No space left on device"
sample "closed 13 1993" err "calpage: write error: Bad file descriptor"
sample "no-growth 12 1993" err "calpage: write error: File too large"
sample "no-reader 12 1993" status 0
sample "full-no-error 12 1993" status 1

for target in "${targets[@]}"; do
  top=calpage-$version-$target
  [ -f "$artefacts/$top.tar.gz" ] || { fail "no $top.tar.gz"; continue; }
  tar -C "$work" -xzf "$artefacts/$top.tar.gz" "$top/calpage"
  run=("$work/$top/calpage")
  [ "${emulator[$target]}" = - ] || run=("${emulator[$target]}" "${run[@]}")
  start=$SECONDS
  runs "$work/$target" "${run[@]}"
  rm -f "$work/$target/fifo" "$work/x86_64-linux-musl/fifo"
  if differences=$(diff -r "$work/x86_64-linux-musl" "$work/$target" 2>&1); then
    echo "$target: the same as x86_64 in all $count runs ($((SECONDS - start)) s)"
  else
    fail "$target differs from x86_64:"
    for case in $(diff -rq "$work/x86_64-linux-musl" "$work/$target" | sed -n 's|.*/\([0-9]*\)\.[a-z]* differ$|\1|p' | sort -un); do
      echo "  run $case: $(head -c 200 "$work/x86_64-linux-musl/$case.case")"
    done
    head -c 2000 <<<"$differences"
  fi
done

echo "same runs: ${#targets[@]} static binaries, $count runs each, $failures failed"
[ "$failures" -eq 0 ]
