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
trap 'exit 130' INT
trap 'exit 143' TERM
status=0
wine "$@" >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
