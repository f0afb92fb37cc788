#!/bin/sh
# Runs a Windows program under Wine with the project's private prefix.
# ZORVANE_WINEPREFIX overrides the prefix; scripts/wine-session.sh creates it
# and keeps a Wine server running so that each program starts in ~60 ms.
#
# The program's output goes through files, copied out when it ends: a
# process that Wine starts on its behalf and keeps afterwards (the desktop
# process that a new console brings up, a child left behind) inherits them,
# and would otherwise hold the caller's pipe open, so that ctest waited for
# it to the test's time limit.
: "${ZORVANE_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/wineprefix}"
export WINEPREFIX="$ZORVANE_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
out=$(mktemp "${TMPDIR:-/tmp}/zv-wine-out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/zv-wine-err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
trap 'echo "wine-run: interrupted (SIGINT)" >&2; exit 130' INT
trap 'echo "wine-run: terminated (SIGTERM)" >&2; exit 143' TERM
run() {
  status=0
  wine "$@" >"$out" 2>"$err" || status=$?
}
run "$@"
# A test program writes its first line (GoogleTest's) before it can fail, so
# a failed run that wrote nothing never reached the program: on a busy
# machine, about once in a thousand starts, Wine ends that way with no word.
# A test program is run once more then, and the retry recorded in
# ZORVANE_WINE_RETRY_LOG (where set) for the run's summary.
case "$1" in
*_tests.exe)
  if [ "$status" != 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
    note="wine ended with status $status before the program wrote anything: $*"
    echo "wine-run: $note; running it again" >&2
    if [ -n "${ZORVANE_WINE_RETRY_LOG:-}" ]; then
      echo "$(date -u '+%F %T') $note" >>"$ZORVANE_WINE_RETRY_LOG"
    fi
    run "$@"
  fi
  ;;
esac
cat "$out"
cat "$err" >&2
exit "$status"
