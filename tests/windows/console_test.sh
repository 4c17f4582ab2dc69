#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build under Wine on a real terminal: Wine's console draws on a
# tmux pane of 80x25, and capture-pane shows what a person would see. Wine's
# console is not told the terminal's contents or, reliably, its cursor when it
# starts, so the runs start from a cleared pane with the cursor at (1, 1),
# except the refusal, which must leave a filled pane alone.
# Usage: console_test.sh CALPAGE_EXE CONSOLE_SCRIPT_EXE
# Each pane is on a private tmux server that is killed on the way out.
set -u
exe=$(realpath "$1")
steps=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
. "$here/wine.sh"
work=$(mktemp -d)
socket="$work/tmux"
tm() { tmux -S "$socket" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT
start_wine "${WINEPREFIX:-$(dirname "$exe")/wine}" || exit 1

checks=0
failures=0
fail() {
  echo "FAIL [$scenario]: $*"
  failures=$((failures + 1))
}

wait_for() {
  local tries=0
  while [ ! -s "$1" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 600 ] && { fail "timed out waiting for $1"; return 1; }
    sleep 0.05
  done
}

fill_line() { printf '%02d:%s' "$1" "....................................."; }

# run_pane NAME SETUP MARKER PROGRAM ARGUMENT...: in a new 80x25 pane, SETUP
# (shell text, its output to the pane), then the program under Wine; returns
# once MARKER (by default the status file) has been written. The pane's shell
# ignores SIGINT, so that after a Ctrl-C it still records the status.
run_pane() {
  scenario=$1
  local setup=$2 marker=${3:-$work/status}
  shift 3
  tm kill-server 2>/dev/null
  socket="$work/tmux-$((++panes))"
  rm -f "$work/status" "$work/go" "$work/ready"
  {
    echo "trap '' INT"
    echo "while [ ! -e '$work/go' ]; do sleep 0.01; done"
    declare -f fill_line
    echo "$setup"
    printf 'timeout --foreground 30 setarch x86_64 -R wine'
    printf ' %q' "$@"
    echo
    echo "echo \$? > '$work/status'"
    echo "exec sleep 600"
  } > "$work/pane.sh"
  tm new-session -d -x 80 -y 25 "WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all bash '$work/pane.sh'" ||
    { fail "tmux did not start"; return 1; }
  touch "$work/go"
  wait_for "$marker"
}
panes=0

cleared="printf '\\033[H\\033[2J'"
filled="printf '\\033[H\\033[2J'; for row in \$(seq 1 25); do fill_line \$row; [ \$row -lt 25 ] && printf '\\r\\n'; done"

# expect_screen ROWS: the expected rows, trailing blanks dropped.
expect_screen() {
  checks=$((checks + 1))
  local expected=$1 actual
  actual=$(tm capture-pane -p | sed 's/ *$//')
  [ "$actual" = "$expected" ] || { fail "screen differs"; diff <(echo "$expected") <(echo "$actual") | head -20; }
}

# expect_cursor ROW COLUMN [STATUS]: 1-based and visible; the exit status.
expect_cursor() {
  checks=$((checks + 1))
  local state status
  state=$(tm display -p '#{cursor_y} #{cursor_x} #{cursor_flag}')
  [ "$state" = "$(($1 - 1)) $(($2 - 1)) 1" ] || fail "cursor '$state', expected '$(($1 - 1)) $(($2 - 1)) 1'"
  if [ $# -gt 2 ]; then
    status=$(cat "$work/status" 2>/dev/null)
    [ "$status" = "$3" ] || fail "exit status '$status', expected '$3'"
  fi
}

# lines TEXT...: the rows from row 1, then blank rows to row 25.
lines() {
  printf '%s\n' "$@"
  local row
  for row in $(seq $(($# + 1)) 25); do echo; done
}

run_pane "page on a cleared 80x25 console" "$cleared" "" "$exe" 12 1993
expect_screen "$(lines "          December, 1993" "" \
  "Su    M   Tu    W   Th    F   Sa" \
  "                1    2    3    4" \
  " 5    6    7    8    9   10   11" \
  "12   13   14   15   16   17   18" \
  "19   20   21   22   23   24   25" \
  "26   27   28   29   30   31" \
  "calpage: the month calendar page")"
expect_cursor 25 1 0

run_pane "page over a filled console" "$filled" "" "$exe" 2 2000
expect_screen "$(lines "          February, 2000" "" \
  "Su    M   Tu    W   Th    F   Sa" \
  "           1    2    3    4    5" \
  " 6    7    8    9   10   11   12" \
  "13   14   15   16   17   18   19" \
  "20   21   22   23   24   25   26" \
  "27   28   29" \
  "calpage: the month calendar page")"
expect_cursor 25 1 0

run_pane "bad month" "$cleared" "" "$exe" 13 1993
expect_screen "$(lines "Sorry Month is invalid" "Format is Month Year")"
expect_cursor 25 1 0

run_pane "bad year" "$cleared" "" "$exe" 12
expect_screen "$(lines "Sorry, Year must be after 1898 or before 3000" "Format is Month Year" "Year must be ####")"
expect_cursor 25 1 0

run_pane "format line" "$cleared" "" "$exe" "12 &H10000"
expect_screen "$(lines "Sorry, Format is Month Year")"
expect_cursor 25 1 0

run_pane "refusal leaves the screen alone" "$filled; printf '\\033[7;5H'" "" "$exe" "12|1993"
expect_screen "$(for row in $(seq 1 25); do fill_line "$row"; echo; done)"
expect_cursor 7 5 0

# Console steps from a cleared console. Row 25 lies outside the scrolling.
run_pane "line end on row 24 scrolls rows 1 to 24 only" "$cleared" "" "$steps" l:TOP m:25,1 t:BOTTOM m:24,1 l:HELLO
expect_screen "$(for row in $(seq 1 22); do echo; done; echo HELLO; echo; echo BOTTOM)"
expect_cursor 24 1 0

# A text that does not fit starts a new line; one longer than a row runs on.
run_pane "texts that do not fit" "$cleared" "" "$steps" m:3,78 t:ABCDE "t:$(printf 'B%.0s' $(seq 81))"
expect_screen "$(lines "" "" "" ABCDE "$(printf 'B%.0s' $(seq 80))" B)"
expect_cursor 6 2 0

# Other bytes than printable ASCII show as '?': the console would take some
# as controls.
run_pane "only printable ASCII" "$cleared" "" "$steps" $'l:A\tB\x01C\x7fD\xc3\xa9E'
expect_screen "$(lines "A?B?C?D?E")"
expect_cursor 2 1 0

# Ctrl-C while the cursor is hidden: it is shown again, on the bottom row.
run_pane "Ctrl-C halfway" "$cleared" "$work/ready" "$steps" l:HELLO "p:$(winepath -w "$work/ready" 2>/dev/null)"
tm send-keys C-c
wait_for "$work/status"
expect_screen "$(lines "HELLO^C")"
expect_cursor 25 1

echo "console under Wine: $checks checks, $failures failed"
[ "$failures" -eq 0 ]
