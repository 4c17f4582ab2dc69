#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole runs of the Windows build under Wine against the Linux build: for each
# argument list, both run in a session of their own (no console, no terminal)
# with standard input from /dev/null and standard output in a file, and must
# write the same bytes and exit with the same code. Then the write errors.
# Usage: run_test.sh CALPAGE_EXE LINUX_CALPAGE
set -u
exe=$(realpath "$1")
linux=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
. "$here/wine.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start_wine "${WINEPREFIX:-$(dirname "$exe")/wine}" || exit 1

checks=0
failures=0
fail() {
  echo "FAIL [$1]: $2"
  failures=$((failures + 1))
}
shown() { printf '[%s]' "$@"; }

# same ARGUMENT...: the two builds agree.
same() {
  checks=$((checks + 1))
  timeout 10 setsid "$linux" "$@" </dev/null >"$work/linux.out" 2>"$work/linux.err"
  local linuxStatus=$?
  under_wine 30 "$exe" "$@" </dev/null >"$work/windows.out" 2>"$work/windows.err"
  local windowsStatus=$?
  [ "$windowsStatus" = "$linuxStatus" ] || fail "$(shown "$@")" "exit $windowsStatus, Linux $linuxStatus"
  cmp -s "$work/windows.out" "$work/linux.out" ||
    { fail "$(shown "$@")" "output differs"; diff <(od -c "$work/linux.out") <(od -c "$work/windows.out") | head -8; }
  [ -s "$work/windows.err" ] && fail "$(shown "$@")" "standard error: $(head -c 200 "$work/windows.err")"
}

# Pages.
same 12 1993
same "12 1993"                # one argument, blank inside
same 12 19 93
same "" 12 "" 1993
same "  12   1993"
same 1 1899
same 12 2999
same 2 2000
same 2 1900
same .9 1993
same 12 1993.5
same 12 '&H7C9'
same 12 '&h7c9'
same 12 '&O3711'
same 12 1993 '<x'
# Bad year: the year is tested first.
same
same "   "
same 12
same 13 1500
same 12 1898
same 1 3000
same 12 1E3
same 1 32767
# Bad month.
same 13 1993
same 0 1993
same -1 1993
same 012 1993
same .5 1993
same 1.5 1993
same $'\xc3\xa9' 1993         # UTF-8 of a code-page-1252 letter
# Format line: a number that does not convert.
same 32768 1993
same 32768 1500
same 1 32768
same $'12\t1993'
same '&H10000' 1993
same 1E309 1993
same 1.5% 1993
# Refusal: nothing at all.
same 12 '1993>X'
same '12|1993'
same '|'
# Texts that the Windows command line must carry through unchanged.
same '"12' 1993
same '12"' '1993"'
same '12\' 1993
same '12\\' '"1993"'
same 'a b' '"c d"'
same $'12\r' 1993             # a CR ends the argument text

# Command lines as cmd hands them on, split by calpage.exe's own start-up
# code: each is December 1993.
checks=$((checks + 1))
commandLines=('"12 1993"' '12 1993' '"12" "1993"' '12" "1993' '  12   "1993"')
for line in "${commandLines[@]}"; do printf '@"%s" %s\r\n' "$(winepath -w "$exe")" "$line"; done >"$work/lines.bat"
under_wine 60 cmd /c "$(winepath -w "$work/lines.bat")" </dev/null >"$work/windows.out" 2>&1
for line in "${commandLines[@]}"; do timeout 10 setsid "$linux" 12 1993 </dev/null; done >"$work/linux.out"
cmp -s "$work/windows.out" "$work/linux.out" || { fail "cmd command lines" "output differs"; head -c 300 "$work/windows.out"; }

# expect_error NAME STATUS WANTED_STATUS WANTED_ERROR: a run of 12 1993 with
# standard output elsewhere, its standard error in $work/err. The message is
# the system's own (Wine's words here), then CR LF.
expect_error() {
  checks=$((checks + 1))
  local got
  got=$(cat "$work/err")
  [ "$2" = "$3" ] && [ "$got" = "$4" ] || fail "$1" "exit $2, standard error $(printf '%q' "$got")"
}
under_wine 30 "$exe" 12 1993 </dev/null >/dev/full 2>"$work/err"
expect_error "full disk" $? 1 $'calpage: write error: Disk full.\r'
under_wine 30 "$exe" 12 1993 </dev/null >&- 2>"$work/err"
expect_error "standard output closed" $? 1 $'calpage: write error: Invalid handle.\r'
# A pipe whose reader is gone before the run: no failure.
exec {toGone}> >(exit 0)
wait $!
under_wine 30 "$exe" 12 1993 </dev/null >&$toGone 2>"$work/err"
expect_error "reader left" $? 0 ""
exec {toGone}>&-

echo "whole runs under Wine: $checks checks, $failures failed"
[ "$failures" -eq 0 ]
