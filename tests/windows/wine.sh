# SPDX-License-Identifier: MIT
# Sourced by the Windows build's tests and CI. start_wine DIR makes DIR a
# Wine prefix, if it is not one yet, and starts its wineserver and background
# services ahead of the tests: started by a test instead, they would hold that
# test's pipes open after it ends. The server stays 60 s after its last
# program; stop_wine ends it at once. Every call is bounded.

start_wine() {
  export WINEPREFIX WINEDEBUG=-all
  WINEPREFIX=$(realpath -m "$1")
  mkdir -p "$WINEPREFIX"
  # Status 2: the prefix's server is already running.
  timeout 20 wineserver -p60 </dev/null >/dev/null 2>&1 || [ $? -eq 2 ] || { echo "wineserver did not start"; return 1; }
  local boot=-i
  [ -f "$WINEPREFIX/system.reg" ] && boot=
  timeout 120 setarch x86_64 -R wineboot $boot </dev/null >/dev/null 2>&1 || { echo "wineboot failed"; return 1; }
}

stop_wine() { timeout 20 wineserver -k </dev/null >/dev/null 2>&1 || true; }

# under_wine SECONDS PROGRAM ARGUMENT...: the Windows program in a session of
# its own, stopped after SECONDS; without address randomisation Wine never
# fails to map its shared data at start.
under_wine() {
  local seconds=$1
  shift
  timeout -k 5 "$seconds" setsid setarch x86_64 -R wine "$@"
}
