# SPDX-License-Identifier: MIT
# Sourced by the console tests of both systems: panes of a chosen size, each
# on a private tmux server, and checks of what a person would see in them (the
# screen, the cursor, its visibility and the scrolling region). The work
# directory, the servers' sockets among its files, goes on the way out.

work=$(mktemp -d)
panes=0
socket="$work/tmux-$panes"
scenario=
wait_seconds=5  # for a pane's marker; a failure after that

tm() { tmux -S "$socket" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT

# Checks often run in a pipeline's subshell, so they count in files.
fail() {
  echo "FAIL [$scenario]: $*"
  echo >> "$work/failures"
}
check() { echo >> "$work/checks"; }
count() { [ -f "$1" ] && wc -l < "$1" || echo 0; }

# finish NAME: says how many checks ran and failed; fails if any did.
finish() {
  local failures
  failures=$(count "$work/failures")
  echo "$1: $(count "$work/checks") checks, $failures failed"
  [ "$failures" -eq 0 ]
}

# wait_for FILE: until FILE is not empty, for wait_seconds at the most.
wait_for() {
  local file=$1 tries=0
  while [ ! -s "$file" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt $((wait_seconds * 100)) ] && { fail "timed out waiting for $file"; return 1; }
    sleep 0.01
  done
}

# fill ROWS: the pane's rows as "NN:" then dots to column 40, the last row
# without a line end so nothing scrolls.
fill() {
  local rows=$1 row
  printf '\033[H\033[2J'
  for row in $(seq 1 "$rows"); do
    printf '%02d:%s' "$row" "....................................."
    [ "$row" -lt "$rows" ] && printf '\r\n'
  done
}
fill_line() { printf '%02d:%s' "$1" "....................................."; }
# over ROW TEXT: the fill line of ROW with TEXT written over its start.
over() { local line; line=$(fill_line "$1"); echo "$2${line:${#2}}"; }
# filled_rows FIRST LAST: the fill lines for those rows.
filled_rows() { local row; for row in $(seq "$1" "$2"); do fill_line "$row"; echo; done; }

# start_pane NAME COLUMNS ROWS MARKER SHELL: a pane of that size on a server
# of its own, where SHELL runs the script given on standard input, with fill
# and fill_line defined. The script starts once the pane is there; it is to
# write the exit status it checks to $work/status. Returns once MARKER (by
# default the status file) has been written.
start_pane() {
  scenario=$1
  local columns=$2 rows=$3 marker=${4:-$work/status} shell=$5
  # A new server on the socket of one that is still shutting down may fail
  # to start.
  tm kill-server 2>/dev/null
  panes=$((panes + 1))
  socket="$work/tmux-$panes"
  rm -f "$work/status" "$work/go" "$work/pid" "$work/ready"
  {
    echo "while [ ! -e '$work/go' ]; do sleep 0.01; done"
    declare -f fill fill_line
    cat
  } > "$work/pane.sh"
  tm new-session -d -x "$columns" -y "$rows" "$shell '$work/pane.sh'" || { fail "tmux did not start"; return 1; }
  touch "$work/go"
  wait_for "$marker"
}

# expect_screen: standard input holds the expected rows, trailing blanks
# dropped.
expect_screen() {
  check
  local expected actual
  expected=$(cat)
  actual=$(tm capture-pane -p | sed 's/ *$//')
  if [ "$actual" != "$expected" ]; then
    fail "screen differs"
    diff <(echo "$expected") <(echo "$actual") | head -20
  fi
}

# expect_cursor ROW COLUMN [STATUS]: the cursor 1-based and visible, the full
# scrolling region, and the exit status (by default 0; - when any will do).
expect_cursor() {
  check
  local want_status=${3:-0} rows state status
  rows=$(tm display -p '#{pane_height}')
  state=$(tm display -p '#{cursor_y} #{cursor_x} #{cursor_flag} #{scroll_region_upper} #{scroll_region_lower}')
  local expected="$(($1 - 1)) $(($2 - 1)) 1 0 $((rows - 1))"
  [ "$state" = "$expected" ] || fail "cursor/region '$state', expected '$expected'"
  [ "$want_status" = - ] && return
  status=$(cat "$work/status" 2>/dev/null)
  [ "$status" = "$want_status" ] || fail "exit status '$status', expected '$want_status'"
}
