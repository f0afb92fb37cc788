#!/bin/sh
# Starts (start) or ends (stop) the Wine server that the Windows tests use.
# A server kept running makes each Windows program start in ~60 ms instead of
# ~3.5 s, and keeps Wine's own output away from the pipes that read ours.
set -eu
: "${ZORVANE_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/wineprefix}"
export WINEPREFIX="$ZORVANE_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
case "${1:-start}" in
  start)
    mkdir -p "$WINEPREFIX"
    # A new prefix is made before the persistent server starts, by a server
    # of its own that ends with it: made under a persistent server, it comes
    # up with two service managers, and services then fail to start.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 || true
      wineserver -w </dev/null >/dev/null 2>&1 || true
    fi
    # Exits non-zero when a server is already running, which is fine.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
