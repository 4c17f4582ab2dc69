#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs calpage and scripted console steps in tmux panes and checks what a
# person would see: the screen, the cursor, its visibility and the scrolling
# region. Usage: terminal_test.sh CALPAGE CONSOLE_SCRIPT GROUP
# Each pane is on a private tmux server that is killed on the way out.
set -u
calpage=$1
script=$2
group=$3
. "$(dirname "$0")/../tmux.sh"

# run_pane NAME COLUMNS ROWS TERM SETUP COMMAND [MARKER]: in a new pane of
# that size, runs SETUP (shell text, its output goes to the pane), then COMMAND
# with TERM set, and records its exit status. Returns once MARKER (by default
# the status file) has been written.
run_pane() {
  local term=$4 setup=$5 command=$6
  start_pane "$1" "$2" "$3" "${7:-}" sh <<PANE
$setup
# A shell starts a command in the background with SIGINT and SIGQUIT ignored;
# one at a prompt would not, so env gives them back their default action.
# The shell's own reports ("Hangup") go nowhere, the command's output to the
# pane; the shell reports while it waits, so the waiting is done outside.
exec 3<&0 4>&1 5>&2 >/dev/null 2>&1
{ TERM=$term env --default-signal=INT,QUIT $command; } <&3 >&4 2>&5 &
wait \$!
echo \$? > "$work/status"
exec sleep 600
PANE
}

# The expected screen of a page from the top row, then blank rows.
page_rows() {
  cat <<'PAGE'
          December, 1993

Su    M   Tu    W   Th    F   Sa
                1    2    3    4
 5    6    7    8    9   10   11
12   13   14   15   16   17   18
19   20   21   22   23   24   25
26   27   28   29   30   31
calpage: the month calendar page
PAGE
  local row
  for row in $(seq 10 "$1"); do echo; done
}

group_pages() {
  local size term
  for term in screen tmux-256color xterm-256color; do
    for size in "80 25" "80 24" "120 40" "40 25"; do
      set -- $size
      run_pane "page $1x$2 TERM=$term" "$1" "$2" "$term" "fill $2" "$calpage 12 1993"
      local last=$(($2 < 25 ? $2 : 25))
      page_rows "$2" | expect_screen
      expect_cursor "$last" 1
    done
  done

  run_pane "page to a file" 80 25 screen "fill 25" "$calpage 12 1993 >$work/page.txt"
  for row in $(seq 1 25); do echo; done | expect_screen
  expect_cursor 25 1
  check
  [ "$(sed 's/ *\r$//' "$work/page.txt")" = "$(page_rows 9)" ] || fail "file holds another page"
  [ "$(grep -c $'\r$' "$work/page.txt")" = 9 ] || fail "file lines do not end in CR LF"

  # The write error is reported after the terminal is restored, so its line
  # lands on row 25 and scrolls the full screen once.
  run_pane "page to /dev/full" 80 25 screen "fill 25" "$calpage 12 1993 >/dev/full"
  { for row in $(seq 1 23); do echo; done; echo "calpage: write error: No space left on device"; echo; } | expect_screen
  expect_cursor 25 1 1

  run_pane "TERM=dumb" 80 25 dumb "printf '\033[H\033[2J'" "$calpage 12 1993"
  page_rows 25 | expect_screen
}

group_messages() {
  local term
  for term in screen xterm-256color; do
    run_pane "bad month mid-screen TERM=$term" 80 25 "$term" "fill 25; printf '\033[12;1H'" "$calpage 13 1993"
    { filled_rows 1 11
      over 12 "Sorry Month is invalid"
      over 13 "Format is Month Year"
      filled_rows 14 25; } | expect_screen
    expect_cursor 25 1

    run_pane "bad year on the bottom row TERM=$term" 80 25 "$term" "fill 25; printf '\033[25;1H'" "$calpage 13 1500"
    { filled_rows 5 24
      echo "Sorry, Year must be after 1898 or before 3000"
      echo "Format is Month Year"
      echo "Year must be ####"
      echo
      fill_line 25; echo; } | expect_screen
    expect_cursor 25 1

    run_pane "refusal TERM=$term" 80 25 "$term" "fill 25; printf '\033[7;5H'" "$calpage '12|1993'"
    filled_rows 1 25 | expect_screen
    expect_cursor 7 5
  done

  run_pane "default colours over a coloured terminal" 80 25 screen "fill 25; printf '\033[31;44m\033[25;1H'" "$calpage 13 1993"
  check
  local drawn
  drawn=$(tm capture-pane -e -p -S 21 -E 23)
  [ "$drawn" = "$(printf 'Sorry Month is invalid\nFormat is Month Year\n')" ] || fail "coloured rows: $(echo "$drawn" | od -c | head -3)"

  # Nothing can be drawn through a standard output opened for reading only:
  # the cursor is never hidden, and the write error is reported.
  run_pane "standard output the terminal opened read-only" 80 25 screen "fill 25; printf '\033[12;1H'" \
    "$calpage 13 1993 1</dev/tty"
  { filled_rows 1 11; over 12 "calpage: write error: Bad file descriptor"; filled_rows 13 25; } | expect_screen
  expect_cursor 13 1 1

  run_pane "format line on 80x24" 80 24 screen "fill 24; printf '\033[24;1H'" "$calpage 32768 1993"
  { filled_rows 3 23; echo "Sorry, Format is Month Year"; echo; fill_line 24; echo; } | expect_screen
  expect_cursor 24 1
}

# Console steps with the cursor starting at (ROW, COLUMN) on a filled 80x25.
# A last step p:FILE leaves the steps waiting for a signal.
steps() {
  local name=$1 row=$2 column=$3 marker=$work/status
  shift 3
  case "${!#}" in p:*) marker=${!##p:} ;; esac
  run_pane "$name" 80 25 screen "fill 25; printf '\033[$row;${column}H'" "$script $*" "$marker"
}

group_edges() {
  steps "text does not fit at column 78" 3 78 t:ABCDE
  { filled_rows 1 3; over 4 ABCDE; filled_rows 5 25; } | expect_screen
  expect_cursor 4 6

  steps "full row takes the next text on a new line" 3 79 t:AB t:Z
  { filled_rows 1 2; printf '03:%s%*sAB\n' "....................................." 38 ""; over 4 Z; filled_rows 5 25; } | expect_screen
  expect_cursor 4 2

  steps "line end after a full row" 3 1 't:A*80' l:
  { filled_rows 1 2; printf 'A%.0s' $(seq 80); echo; filled_rows 4 25; } | expect_screen
  expect_cursor 4 1

  steps "81 characters wrap" 3 1 't:A*81'
  { filled_rows 1 2; printf 'A%.0s' $(seq 80); echo; over 4 A; filled_rows 5 25; } | expect_screen
  expect_cursor 4 2

  steps "100 characters from column 50" 3 50 't:B*100'
  { filled_rows 1 3; printf 'B%.0s' $(seq 80); echo; over 5 "$(printf 'B%.0s' $(seq 20))"; filled_rows 6 25; } | expect_screen
  expect_cursor 5 21

  steps "line end on row 24 scrolls" 24 1 l:HELLO
  { filled_rows 2 23; over 24 HELLO; echo; fill_line 25; echo; } | expect_screen
  expect_cursor 24 1

  steps "text on row 25 stays" 5 1 m:25,1 l:HELLO
  { filled_rows 2 24; echo; over 25 HELLO; } | expect_screen
  expect_cursor 24 1

  steps "cursor starting on row 25" 25 1 t:FIRST
  { filled_rows 2 24; echo "FIRST"; fill_line 25; echo; } | expect_screen
  expect_cursor 24 6

  steps "clear" 9 9 t:X c t:TOP
  { echo TOP; for row in $(seq 2 25); do echo; done; } | expect_screen
  expect_cursor 1 4

  steps "bad move changes nothing" 9 9 m:26,1
  filled_rows 1 25 | expect_screen
  expect_cursor 9 9 2
}

group_signals() {
  local signal status
  for signal in INT TERM HUP QUIT; do
    steps "SIG$signal while drawing" 9 1 l:HELLO "p:$work/pid"
    kill -s "$signal" "$(cat "$work/pid")"
    wait_for "$work/status"
    { filled_rows 1 8; over 9 HELLO; filled_rows 10 25; } | expect_screen
    status=$((128 + $(kill -l "$signal")))
    expect_cursor 25 1 "$status"
  done
}

# Terminals of more than 25 rows: the run ends on row 25, or on the row below
# its own text when that is further down, so the prompt never lands on it.
group_tall() {
  local size columns rows row
  for size in "80 50" "120 40" "200 60"; do
    set -- $size
    columns=$1 rows=$2
    # After seq 100 the prompt is on the bottom row.
    run_pane "messages below a full screen ${columns}x$rows" "$columns" "$rows" xterm-256color "seq 100" "$calpage 13 1993"
    { for row in $(seq 1 $((rows - 4))); do echo $((104 - rows + row)); done
      echo "Sorry Month is invalid"
      echo "Format is Month Year"
      echo
      echo; } | expect_screen
    expect_cursor $((rows - 1)) 1

    run_pane "page below a full screen ${columns}x$rows" "$columns" "$rows" xterm-256color "seq 100" "$calpage 12 1993"
    page_rows "$rows" | expect_screen
    expect_cursor 25 1
  done

  run_pane "messages above row 25 on 120x40" 120 40 xterm-256color "fill 40; printf '\033[5;1H'" "$calpage 13 1993"
  { filled_rows 1 4; over 5 "Sorry Month is invalid"; over 6 "Format is Month Year"; filled_rows 7 40; } | expect_screen
  expect_cursor 25 1

  run_pane "messages below row 25 on 120x40" 120 40 xterm-256color "fill 40; printf '\033[30;1H'" "$calpage 13 1993"
  { filled_rows 1 29; over 30 "Sorry Month is invalid"; over 31 "Format is Month Year"; filled_rows 32 40; } | expect_screen
  expect_cursor 32 1
}

"group_$group"
finish "$group"
