#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build under Wine on a real terminal: Wine's console draws on a
# tmux pane of 80x25, and capture-pane shows what a person would see. Wine's
# console is not told the terminal's contents or, reliably, its cursor when it
# starts, so the runs start from a cleared pane with the cursor at (1, 1),
# except the refusal, which must leave a filled pane alone. What the console
# holds before a run, and what it shows of itself afterwards (the cursor's
# size, the window in its buffer), comes from batch files, whose programs
# share one console.
# Usage: console_test.sh CALPAGE_EXE CONSOLE_SCRIPT_EXE CONSOLE_PROBE_EXE
# Each pane is on a private tmux server that is killed on the way out.
set -u
exe=$(realpath "$1")
steps=$(realpath "$2")
probe=$(realpath "$3")
here=$(dirname "$(realpath "$0")")
. "$here/wine.sh"
. "$here/../tmux.sh"
wait_seconds=30  # Wine is slow to start a program
start_wine "${WINEPREFIX:-$(dirname "$exe")/wine}" || exit 1

# run_pane NAME SETUP MARKER PROGRAM ARGUMENT...: in a new 80x25 pane, SETUP
# (shell text, its output to the pane), then the program under Wine; returns
# once MARKER (by default the status file) has been written. The pane's shell
# ignores SIGINT, so that after a Ctrl-C it still records the status.
run_pane() {
  local name=$1 setup=$2 marker=$3
  shift 3
  start_pane "$name" 80 25 "$marker" "WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all bash" < <(
    echo "trap '' INT"
    echo "$setup"
    printf 'timeout --foreground 30 setarch x86_64 -R wine'
    printf ' %q' "$@"
    echo
    echo "echo \$? > '$work/status'"
    echo "exec sleep 600")
}

cleared="printf '\\033[H\\033[2J'"

# The programs and the work directory as a batch file names them.
{ read -r batchExe; read -r batchSteps; read -r batchProbe; read -r batchWork; } < <(
  winepath -w "$exe" "$steps" "$probe" "$work" 2>/dev/null)

# run_batch NAME: in a cleared 80x25 pane, cmd runs the lines on standard
# input as a batch file, not echoed; the status is that of the last.
run_batch() {
  { echo "@echo off"; cat; } | sed 's/$/\r/' > "$work/steps.bat"
  rm -f "$work/report"
  run_pane "$1" "$cleared" "" cmd /c "$batchWork\\steps.bat"
}

# echo_filled ROWS: batch lines that fill that many rows as fill does.
echo_filled() { local row; for row in $(seq 1 "$1"); do echo "echo $(fill_line "$row")"; done; }

# expect_report: standard input holds the lines that the probe wrote to
# $work/report.
expect_report() {
  check
  local expected actual
  expected=$(cat)
  actual=$(tr -d '\r' < "$work/report" 2>/dev/null)
  [ "$actual" = "$expected" ] || fail "the probe reported '$actual', expected '$expected'"
}

# lines TEXT...: the rows from row 1, then blank rows to row 25.
lines() {
  printf '%s\n' "$@"
  local row
  for row in $(seq $(($# + 1)) 25); do echo; done
}

run_pane "page on a cleared 80x25 console" "$cleared" "" "$exe" 12 1993
lines "          December, 1993" "" \
  "Su    M   Tu    W   Th    F   Sa" \
  "                1    2    3    4" \
  " 5    6    7    8    9   10   11" \
  "12   13   14   15   16   17   18" \
  "19   20   21   22   23   24   25" \
  "26   27   28   29   30   31" \
  "calpage: the month calendar page" | expect_screen
expect_cursor 25 1

run_pane "page over a filled console" "fill 25" "" "$exe" 2 2000
lines "          February, 2000" "" \
  "Su    M   Tu    W   Th    F   Sa" \
  "           1    2    3    4    5" \
  " 6    7    8    9   10   11   12" \
  "13   14   15   16   17   18   19" \
  "20   21   22   23   24   25   26" \
  "27   28   29" \
  "calpage: the month calendar page" | expect_screen
expect_cursor 25 1

run_pane "bad month" "$cleared" "" "$exe" 13 1993
lines "Sorry Month is invalid" "Format is Month Year" | expect_screen
expect_cursor 25 1

run_pane "bad year" "$cleared" "" "$exe" 12
lines "Sorry, Year must be after 1898 or before 3000" "Format is Month Year" "Year must be ####" | expect_screen
expect_cursor 25 1

run_pane "format line" "$cleared" "" "$exe" "12 &H10000"
lines "Sorry, Format is Month Year" | expect_screen
expect_cursor 25 1

run_pane "refusal leaves the screen alone" "fill 25; printf '\\033[7;5H'" "" "$exe" "12|1993"
filled_rows 1 25 | expect_screen
expect_cursor 7 5

# The cursor's shape as the run found it, at both ends of what the console
# takes: a line and a full block.
run_batch "cursor shape given back" < <(
  for size in 1 100; do
    echo "$batchProbe shape $size"
    echo "$batchExe 12 1993"
    echo "$batchProbe cursor >> $batchWork\\report"
  done)
expect_cursor 25 1
printf 'cursor %s shown\n' 1 100 | expect_report

# Standard output in a file: the console is cleared all the same, so the
# next prompt comes on an empty window.
run_batch "page to a file over a filled console" < <(
  echo_filled 23
  echo 'echo C:\^>calpage 12 1993 ^> page.txt'
  echo "$batchExe 12 1993 > $batchWork\\page.txt")
lines | expect_screen
expect_cursor 25 1

# Typed mid-window: the messages begin on the row below the command line.
run_batch "messages below a command line mid-window" < <(
  echo_filled 9
  echo 'echo C:\^>calpage 13 1993'
  echo "$batchExe 13 1993")
{ filled_rows 1 9; lines 'C:\>calpage 13 1993' "Sorry Month is invalid" "Format is Month Year"; } | expect_screen
expect_cursor 25 1

# A window narrower than its buffer does not scroll sideways: the hidden
# cursor waits in the window's last column after a text that fills the row.
run_batch "a window narrower than its buffer stays put" < <(
  echo "$batchProbe buffer 120"
  echo "$batchSteps m:3,71 t:ABCDEFGHIJ"
  echo "$batchProbe window > $batchWork\\report")
lines "" "" "$(printf '%70s' '')ABCDEFGHIJ" | expect_screen
expect_cursor 3 80
echo "window 0 0 79 24" | expect_report

# Console steps from a cleared console. Row 25 lies outside the scrolling.
run_pane "line end on row 24 scrolls rows 1 to 24 only" "$cleared" "" "$steps" l:TOP m:25,1 t:BOTTOM m:24,1 l:HELLO
{ for row in $(seq 1 22); do echo; done; echo HELLO; echo; echo BOTTOM; } | expect_screen
expect_cursor 24 1

# A text that does not fit starts a new line; one longer than a row runs on.
run_pane "texts that do not fit" "$cleared" "" "$steps" m:3,78 t:ABCDE "t:$(printf 'B%.0s' $(seq 81))"
lines "" "" "" ABCDE "$(printf 'B%.0s' $(seq 80))" B | expect_screen
expect_cursor 6 2

# Other bytes than printable ASCII show as '?': the console would take some
# as controls.
run_pane "only printable ASCII" "$cleared" "" "$steps" $'l:A\tB\x01C\x7fD\xc3\xa9E'
lines "A?B?C?D?E" | expect_screen
expect_cursor 2 1

# Ctrl-C while the cursor is hidden: it is shown again, on the bottom row,
# and the process ends at once. Wine's own handler gives status 0; the steps
# give 3 when their wait runs out.
run_pane "Ctrl-C halfway" "$cleared" "$work/ready" "$steps" l:HELLO "p:$batchWork\\ready"
tm send-keys C-c
wait_for "$work/status"
lines "HELLO^C" | expect_screen
expect_cursor 25 1

finish "console under Wine"
