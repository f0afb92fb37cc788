#!/bin/bash
# The Linux Core as a real systemd service, in a throw-away systemd booted by
# scripts/systemd-sandbox.sh: install, start with READY=1, each event in the
# journal once, a self-update that runs the new build in the same process
# (no restart and no failure to systemd), a killed Core that systemd
# restarts, a hung Core that systemd's watchdog restarts, the recovery check
# with and without the unit, stop and uninstall. Needs root. Every wait is
# on a condition with a generous bound.
#
#   core_under_systemd_test.sh SANDBOX CORE COMMAND CTL SCRATCH
#
# SANDBOX is scripts/systemd-sandbox.sh; CORE, COMMAND and CTL the built
# zorvane-core, zorvane-command and zorvane-ctl; SCRATCH a directory the test
# may empty and fill. Exits non-zero with "FAIL: ..." on the first failure.
set -eu

[ $# -eq 5 ] || {
  echo "usage: $0 SANDBOX CORE COMMAND CTL SCRATCH" >&2
  exit 2
}
SANDBOX=$1
SCRATCH=$5
# One sandbox per scratch directory (per build tree): a run that was killed
# is cleaned up by the next one there, and other build trees are left alone.
NAME=zv-core-$(printf '%s' "$SCRATCH" | cksum | cut -d' ' -f1)
UNIT=ZorvaneCore
UNIT_FILE=/etc/systemd/system/$UNIT.service
DROP_IN=/etc/systemd/system/$UNIT.service.d/recovery.conf
# The test's own drop-in: a short watchdog, so that a hang is seen quickly.
WATCHDOG_DROP_IN=/etc/systemd/system/$UNIT.service.d/zv-test-watchdog.conf
BASE=$SCRATCH/install
LOG=$BASE/core.log
STATE=$BASE/core-state.json
NOT_INSTALLED="[CORE] Service $UNIT is not installed - recovery settings not checked"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
T0=$(now_ms)
# Milliseconds since $1 (default: the start of the test), as seconds.
seconds_since() {
  local ms=$(($(now_ms) - ${1:-$T0}))
  printf '%d.%02d' $((ms / 1000)) $((ms % 1000 / 10))
}
step() { printf '[%6ss] %s\n' "$(seconds_since)" "$*"; }

sandbox_up=no
fail() {
  echo "FAIL: $*"
  if [ "$sandbox_up" = yes ]; then
    echo "--- systemctl status $UNIT"
    inside systemctl status --no-pager "$UNIT" || true
    echo "--- journal of $UNIT"
    inside journalctl --no-pager -u "$UNIT" -o short-monotonic | tail -n 30 || true
  fi
  if [ -f "$LOG" ]; then
    echo "--- core.log (last 40 lines)"
    tail -n 40 "$LOG"
  fi
  exit 1
}

inside() { "$SANDBOX" run "$NAME" -- "$@"; }

# wait_for DESCRIPTION SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local what=$1 bound=$2
  shift 2
  local deadline=$(($(now_ms) + bound * 1000))
  until "$@" >/dev/null 2>&1; do
    if [ "$(now_ms)" -gt "$deadline" ]; then
      fail "not within ${bound}s: $what"
    fi
    sleep 0.1
  done
}

# The Core's record, read from the host side of the bind.
state_number() { sed -n "s/.*\"$1\":\([0-9-]*\).*/\1/p" "$STATE" 2>/dev/null; }
core_epoch() { state_number core_epoch; }
command_pid() { state_number pid; }

unit_property() { inside systemctl show -p "$1" --value "$UNIT"; }
main_pid() { unit_property MainPID; }

# Pids in the state file and from systemctl are the container's.
is_command() { [ "$(inside cat "/proc/$1/comm" 2>/dev/null)" = zorvane-command ]; }
is_gone() { ! inside kill -0 "$1" 2>/dev/null; }
log_has() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
status_text_is() { [ "$(unit_property StatusText)" = "$1" ]; }
# journal_has PRIORITY TEXT: the unit's journal holds TEXT at PRIORITY or above.
journal_has() {
  inside journalctl --sync
  inside journalctl --no-pager -u "$UNIT" -p "$1" -o cat | grep -qF -- "$2"
}
log_count() { grep -cF -- "$1" "$LOG" 2>/dev/null || true; }
# How many lines of the unit's journal hold TEXT.
journal_count() {
  inside journalctl --sync
  inside journalctl --no-pager -u "$UNIT" -o cat | grep -cF -- "$1" || true
}
supervised_command() {
  local pid
  pid=$(command_pid)
  [ -n "$pid" ] && [ "$pid" != 0 ] && is_command "$pid"
}
active_with_main_pid() {
  local props
  props=$(inside systemctl show -p ActiveState -p MainPID "$UNIT")
  [[ "$props" == *"ActiveState=active"* ]] && printf '%s\n' "$props" | grep -qx "MainPID=$1"
}
active_with_new_main_pid() {
  local props
  props=$(inside systemctl show -p ActiveState -p MainPID "$UNIT")
  case "$props" in
    *"MainPID=0"* | *"MainPID=$1"$'\n'* | *"MainPID=$1") return 1 ;;
  esac
  [[ "$props" == *"ActiveState=active"* ]]
}
epoch_above() { [ "$(core_epoch)" -gt "$1" ] 2>/dev/null; }
manager_reloads() { inside journalctl --no-pager _PID=1 -o cat | grep -cx 'Reloading.' || true; }

# Everything under the host's /etc/systemd, to show it is left as it was.
host_etc_systemd() { find /etc/systemd -printf '%p %y %s %T@ %l\n' | LC_ALL=C sort | md5sum; }

# A debug-mode Core in the container, as a transient unit whose standard
# output (the log, at debug level) goes to a file; ends it once the recovery
# check has logged `line`.
debug_core_until() {
  local line=$1 out=$BASE/debug-$2.log
  inside systemd-run --quiet --unit="zv-debug-$2" -p StandardOutput="file:$out" \
    -p StandardError=inherit "$BASE/zorvane-core" -m debug -log DEBUG ||
    fail "cannot start the debug-mode Core"
  wait_for "debug-mode Core logs '$line'" 20 grep -qF -- "$line" "$out"
  inside systemctl stop "zv-debug-$2" || fail "cannot stop the debug-mode Core"
  DEBUG_OUT=$out
}

[ "$(id -u)" -eq 0 ] || fail "needs root"
host_before=$(host_etc_systemd)

rm -rf "$SCRATCH"
mkdir -p "$BASE"
cp "$2" "$BASE/zorvane-core"
cp "$3" "$BASE/zorvane-command"
cp "$4" "$BASE/zorvane-ctl"

trap '"$SANDBOX" stop "$NAME" >/dev/null 2>&1 || true' EXIT
step "boot the sandbox"
"$SANDBOX" start "$NAME" --bind "$SCRATCH" || fail "the sandbox did not come up"
sandbox_up=yes
inside test ! -e "$UNIT_FILE" || fail "$UNIT_FILE exists in the sandbox before the install"

step "recovery check without the unit (debug mode)"
reloads=$(manager_reloads)
debug_core_until "level=info msg=\"$NOT_INSTALLED\"" not-installed
if grep -q 'SCM recovery' "$DEBUG_OUT"; then
  fail "the check did more than say the unit is not installed: $(grep 'SCM recovery' "$DEBUG_OUT")"
fi
inside test ! -e "/etc/systemd/system/$UNIT.service.d" || fail "a drop-in was written for a unit not installed"
inside journalctl --sync
[ "$(manager_reloads)" = "$reloads" ] || fail "systemd was reloaded for a unit not installed"

step "install"
out=$(inside "$BASE/zorvane-core" -m install) || fail "-m install: $out"
[ "$out" = "Service installed successfully" ] || fail "-m install said: $out"
inside test -f "$UNIT_FILE" || fail "no $UNIT_FILE after the install"
[ "$(inside systemctl is-enabled "$UNIT")" = enabled ] || fail "$UNIT is not enabled"

step "recovery check with the unit in order (debug mode)"
debug_core_until 'level=debug msg="[CORE] SCM recovery config verified OK"' in-order
inside test ! -e "/etc/systemd/system/$UNIT.service.d" || fail "a drop-in was written for a unit in order"

step "systemctl start"
epoch0=$(core_epoch)
inside systemctl start "$UNIT" || fail "systemctl start $UNIT failed"
# Type=notify: start returns after READY=1, by when the Command runs.
[ "$(unit_property ActiveState)" = active ] || fail "$UNIT is not active after start"
[ "$(core_epoch)" -gt "$epoch0" ] || fail "the epoch did not grow at the start"
cmd1=$(command_pid)
is_command "$cmd1" || fail "core-state.json names pid '$cmd1', not a running zorvane-command"
inside grep -q "/$UNIT.service" "/proc/$cmd1/cgroup" || fail "the Command is not in the service's cgroup"
log_has "[CORE] Command spawned: PID=$cmd1 " || fail "core.log does not say the Command $cmd1 was spawned"
wait_for "zorvane-ctl status answers" 20 inside "$BASE/zorvane-ctl" ping
# Exit 0: the Command runs healthy.
wait_for "zorvane-ctl status says healthy" 20 inside "$BASE/zorvane-ctl" status
step "  supervised: Command pid $cmd1, $(inside "$BASE/zorvane-ctl" status --json)"

step "status text, journal and the Command's environment"
wait_for "systemd shows what the Core does" 10 status_text_is "supervising pid $cmd1, epoch $(core_epoch)"
wait_for "the Core's log lines reach the journal" 10 journal_has info "[CORE] Command spawned: PID=$cmd1 "
! journal_has warning "[CORE] Command spawned: PID=$cmd1 " ||
  fail "an info line was filed in the journal as a warning or worse"
inside cat "/proc/$cmd1/environ" | tr '\0' '\n' | grep -q '^NOTIFY_SOCKET=' &&
  fail "the Command was given systemd's notification socket"
journal_has info "[CORE] Starting as systemd service" || fail "the journal does not say the Core runs under systemd"
if inside journalctl --no-pager -u "$UNIT" -o cat | grep -E 'Windows|SCM'; then
  fail "the journal names Windows things"
fi
# An event (the start is one) reaches the journal once, not once more
# through syslog.
[ "$(journal_count "[CORE] Service started successfully")" = 1 ] ||
  fail "the start is in the journal $(journal_count "[CORE] Service started successfully") times"
[ "$(unit_property WatchdogUSec)" = 1min ] || fail "the unit's watchdog is $(unit_property WatchdogUSec)"

# Every spawn opens a 45-second grace window, during which the Core
# refuses updates as busy.
step "wait for the Command's grace window to pass"
wait_for "the grace window passes" 90 log_has "[CORE] Grace window passed - Command is healthy"

step "core-update with expected_hash"
main1=$(main_pid)
epoch1=$(core_epoch)
restarts1=$(unit_property NRestarts)
cp "$BASE/zorvane-core" "$BASE/zorvane-core.next"
sha=$(sha256sum "$BASE/zorvane-core.next" | cut -d' ' -f1)
next_inode=$(stat -c %i "$BASE/zorvane-core.next")
reply=$(inside "$BASE/zorvane-ctl" core-update "$BASE/zorvane-core.next" "$sha") ||
  fail "core-update refused: $reply"
wait_for "the Core logs the hand-over" 30 log_has "[CORE] UPDATE COMPLETE - Handing over to the new build"
log_has "[CORE] Hash validated: $sha" || fail "the hash was not validated"
update_at=$(now_ms)
# The new build runs in the same process: the unit stays active with its
# main pid, systemd sees no exit and counts no restart.
wait_for "the new Core runs the next epoch" 30 epoch_above "$epoch1"
step "  the new build runs $(seconds_since "$update_at")s after the update completed"
active_with_main_pid "$main1" || fail "the unit is not active with main pid $main1: $(inside systemctl show -p ActiveState -p MainPID "$UNIT")"
[ "$(inside stat -L -c %i "/proc/$main1/exe")" = "$next_inode" ] ||
  fail "the Core's process does not run the new build"
[ "$(unit_property NRestarts)" = "$restarts1" ] || fail "NRestarts went from $restarts1 to $(unit_property NRestarts)"
inside journalctl --sync
if inside journalctl --no-pager -u "$UNIT" -o cat | grep -E "Failed with result|Main process exited|Scheduled restart job"; then
  fail "systemd took the self-update for an end of the service"
fi
wait_for "the new Core deletes zorvane-core.old" 30 test ! -e "$BASE/zorvane-core.old"
wait_for "the new Core says it cleaned up" 30 log_has "[CORE] Old binary cleaned up successfully"
wait_for "the new Core supervises a Command" 30 supervised_command
step "  epoch $epoch1 -> $(core_epoch), Command pid $(command_pid)"

step "SIGKILL of the Core"
main2=$(main_pid)
epoch2=$(core_epoch)
cmd2=$(command_pid)
inside kill -KILL "$main2" || fail "cannot kill the Core ($main2)"
killed_at=$(now_ms)
wait_for "systemd restarts the killed Core" 60 active_with_new_main_pid "$main2"
step "  restarted $(seconds_since "$killed_at")s after the SIGKILL"
wait_for "the restarted Core runs the next epoch" 30 epoch_above "$epoch2"
wait_for "the restarted Core supervises a new Command" 30 supervised_command
[ "$(command_pid)" != "$cmd2" ] || fail "the Command of the killed Core is still recorded"
is_gone "$cmd2" || fail "the Command of the killed Core ($cmd2) still runs"

# A Core that hangs (stopped here) sends no WATCHDOG=1; systemd ends it
# and restarts it. The short watchdog is this test's own; no core dump.
step "a hung Core is restarted by systemd's watchdog"
inside mkdir -p "$(dirname "$WATCHDOG_DROP_IN")"
inside sh -c "printf '[Service]\nWatchdogSec=5\nLimitCORE=0\n' > $WATCHDOG_DROP_IN" || fail "cannot write the watchdog drop-in"
inside systemctl daemon-reload || fail "daemon-reload failed"
inside systemctl restart "$UNIT" || fail "systemctl restart failed"
wait_for "the Core supervises a Command under the short watchdog" 30 supervised_command
main3=$(main_pid)
restarts3=$(unit_property NRestarts)
# Three watchdog periods of a Core that pings: it is left alone.
sleep 15
active_with_main_pid "$main3" || fail "a healthy Core was not left alone by the watchdog"
[ "$(unit_property NRestarts)" = "$restarts3" ] || fail "a healthy Core was restarted"
inside kill -STOP "$main3" || fail "cannot stop the Core ($main3)"
hung_at=$(now_ms)
wait_for "systemd restarts the hung Core" 60 active_with_new_main_pid "$main3"
step "  restarted $(seconds_since "$hung_at")s after the Core hung"
journal_has notice "Watchdog timeout" || fail "the journal does not say the watchdog fired"
[ "$(unit_property NRestarts)" = $((restarts3 + 1)) ] || fail "NRestarts did not grow by one"
wait_for "the restarted Core supervises a Command" 30 supervised_command
inside rm -f "$WATCHDOG_DROP_IN"
inside systemctl daemon-reload || fail "daemon-reload failed"

step "recovery check repairs a unit that would not restart"
inside sed -i 's/^Restart=on-failure$/Restart=no/' "$UNIT_FILE" || fail "cannot edit the unit"
inside systemctl daemon-reload || fail "daemon-reload failed"
[ "$(unit_property Restart)" = no ] || fail "could not break the unit's restart policy"
repaired="[CORE] SCM recovery config repaired: restart/5000/restart/5000/restart/30000"
repaired_before=$(log_count "$repaired")
repair_logged() { [ "$(log_count "$repaired")" -gt "$repaired_before" ]; }
inside systemctl restart "$UNIT" || fail "systemctl restart failed"
wait_for "the Core repairs the restart policy" 30 repair_logged
log_has "[CORE] SCM recovery not configured for restart" || fail "no warning before the repair"
[ "$(inside cat "$DROP_IN")" = "$(printf '[Service]\nRestart=on-failure\nRestartSec=5')" ] ||
  fail "the drop-in reads: $(inside cat "$DROP_IN")"
[ "$(unit_property Restart)" = on-failure ] || fail "systemd does not restart the unit after the repair"
[ "$(unit_property RestartUSec)" = 5s ] || fail "the restart delay is $(unit_property RestartUSec)"
wait_for "the Core supervises a Command after the restart" 30 supervised_command

step "systemctl stop"
cmd3=$(command_pid)
inside systemctl stop "$UNIT" || fail "systemctl stop failed"
[ "$(unit_property ActiveState)" = inactive ] || fail "$UNIT is $(unit_property ActiveState) after stop"
[ "$(unit_property Result)" = success ] || fail "the stop's result is $(unit_property Result)"
is_gone "$cmd3" || fail "the Command ($cmd3) outlived the stop"
[ "$(command_pid)" = 0 ] || fail "core-state.json still names Command pid $(command_pid)"
log_has "[CORE] Service stopped" || fail "core.log does not say the service stopped"
# Under systemd every check of the installed unit could read its settings.
if grep -E 'Failed to query SCM|SCM recovery config applied' "$LOG"; then
  fail "the recovery check could not read the installed unit's settings"
fi

# The root of the sandbox is an overlay, as in most containers, where a file
# and its directory may report different devices: a build beside a base
# directory there is staged by a plain rename, and installed.
step "apply-update in a base directory on the overlay root"
OVER=/var/tmp/zv-overlay-base
inside mkdir -p "$OVER"
inside cp "$BASE/zorvane-core" "$OVER/zorvane-core"
inside cp "$BASE/zorvane-command" "$OVER/incoming"
# With no Command installed yet there is no grace window to wait out. In
# debug mode the Core logs to its standard output.
inside systemd-run --quiet --unit=zv-overlay -p Environment=ZORVANE_RUNTIME_DIR="$OVER/run" \
  -p StandardOutput="file:$OVER/debug.log" -p StandardError=inherit \
  "$OVER/zorvane-core" -m debug || fail "cannot start the Core on the overlay"
overlay_ctl() { inside env ZORVANE_RUNTIME_DIR="$OVER/run" "$BASE/zorvane-ctl" "$@"; }
wait_for "the Core on the overlay answers" 20 overlay_ctl ping
# No Command runs there yet: status says so with its own exit status.
code=0
overlay_ctl status >/dev/null || code=$?
[ "$code" = 11 ] || fail "zorvane-ctl status on the overlay exited with $code, not 11 (no Command running)"
reply=$(overlay_ctl apply-update "$OVER/incoming") || fail "apply-update on the overlay refused: $reply"
wait_for "the build on the overlay is installed" 30 inside test -x "$OVER/zorvane-command"
inside test ! -e "$OVER/incoming" || fail "the build on the overlay was not moved"
inside grep -qF "[CORE] Binary swap complete" "$OVER/debug.log" ||
  fail "the Core on the overlay did not swap: $(inside cat "$OVER/debug.log")"
inside systemctl stop zv-overlay || fail "cannot stop the Core on the overlay"

step "uninstall"
out=$(inside "$BASE/zorvane-core" -m uninstall) || fail "-m uninstall: $out"
[ "$out" = "Service uninstalled successfully" ] || fail "-m uninstall said: $out"
inside test ! -e "$UNIT_FILE" || fail "$UNIT_FILE is left"
inside test ! -e "/etc/systemd/system/$UNIT.service.d" || fail "the unit's drop-in directory is left"
[ "$(unit_property LoadState)" = not-found ] || fail "systemd still knows $UNIT"

step "tear down"
sandbox_up=no
"$SANDBOX" stop "$NAME" || fail "the sandbox did not tear down cleanly"
trap - EXIT
[ "$(host_etc_systemd)" = "$host_before" ] || fail "the host's /etc/systemd changed"
[ ! -e "$UNIT_FILE" ] || fail "$UNIT_FILE appeared on the host"
rm -rf "$SCRATCH"
step "PASS"
