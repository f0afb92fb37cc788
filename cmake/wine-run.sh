#!/bin/sh
# Runs a Windows program under Wine with the project's private prefix.
# ZORVANE_WINEPREFIX overrides the prefix; scripts/wine-session.sh creates it
# and keeps a Wine server running so that each program starts in ~60 ms.
: "${ZORVANE_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/wineprefix}"
export WINEPREFIX="$ZORVANE_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
exec wine "$@"
