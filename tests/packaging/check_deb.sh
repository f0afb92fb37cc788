#!/bin/bash
# Checks the Debian package on this machine with dpkg: its contents and
# metadata, then installation, the Core's self-update, two upgrades, stop,
# removal and purge, each with what dpkg and systemd must say afterwards.
# Under a running systemd (check_deb_in_sandbox.sh) the service is started,
# stopped and removed for real; without one the maintainer scripts must
# still succeed and enable the service offline. Needs root. Exits non-zero
# with "FAIL: ..." on the first failure; every wait has a generous bound.
#
#   tests/packaging/check_deb.sh FILE.deb [COMMAND]
#
# COMMAND is a Command executable (the demo zorvane-command) put into the
# base directory before the installation, as an operator would. Without it
# the checks that need a running Command are left out.
set -eu

[ $# -ge 1 ] && [ $# -le 2 ] || {
  echo "usage: $0 FILE.deb [COMMAND]" >&2
  exit 2
}
deb=$1
command_exe=${2:-}

PKG=zorvane-core
SERVICE=ZorvaneCore
UNIT_NAME=$SERVICE.service
UNIT=/lib/systemd/system/$UNIT_NAME
ETC_UNIT=/etc/systemd/system/$UNIT_NAME
WANTS=/etc/systemd/system/multi-user.target.wants/$UNIT_NAME
DSH=/var/lib/systemd/deb-systemd-helper-enabled
PACKAGED=/usr/lib/$PKG/zorvane-core
CTL=/usr/sbin/zorvane-ctl
BASE=/var/lib/$PKG
RUNNING=$BASE/zorvane-core
STATE=$BASE/core-state.json
LOG=$BASE/core.log
RUNTIME=/run/zorvane
METRICS=$BASE/zorvane-core.prom
# Where Debian's node_exporter reads textfiles, when it is installed.
TEXTFILE_DIR=/var/lib/prometheus/node-exporter
METRICS_LINK=$TEXTFILE_DIR/zorvane-core.prom
# The exposure `systemd-analyze security` gave the packaged unit when it
# was made (systemd 252): 9.6 UNSAFE for the unit that -m install writes,
# 4.5 OK for this one. A change that loosens the hardening fails here.
MAX_EXPOSURE=4.5

fail() {
  echo "FAIL: $*" >&2
  if [ "$systemd" = yes ]; then
    systemctl status --no-pager "$SERVICE" >&2 || true
  fi
  if [ -f "$LOG" ]; then
    echo "--- core.log (last 30 lines)" >&2
    tail -n 30 "$LOG" >&2
  fi
  exit 1
}
pass() { echo "ok: $*"; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# wait_for DESCRIPTION SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local what=$1 bound=$2
  shift 2
  local deadline=$(($(now_ms) + bound * 1000))
  until "$@" >/dev/null 2>&1; do
    [ "$(now_ms)" -le "$deadline" ] || fail "not within ${bound}s: $what"
    sleep 0.1
  done
}

exists() { [ -e "$1" ] || [ -L "$1" ]; }
package_status() { dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null || true; }
state_number() { sed -n "s/.*\"$1\":\([0-9-]*\).*/\1/p" "$STATE" 2>/dev/null; }
core_version() { "$1" -version | sed -n 's/^Zorvane Core \([^ ]*\) .*/\1/p'; }
main_pid() { systemctl show -p MainPID --value "$SERVICE"; }
command_pids() { pgrep -x zorvane-command || true; }
command_running() { [ -n "$(command_pids)" ]; }
# The service runs a Core whose pid is not $1 and has its Command.
restarted_from() {
  local pid
  systemctl is-active --quiet "$SERVICE" || return 1
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] || return 1
  [ -z "$command_exe" ] || command_running
}

# dpkg -V prints one line per file of the package that is changed or
# missing; it must print nothing and succeed.
check_verify() {
  local out
  out=$(dpkg -V "$PKG" 2>&1) || fail "dpkg -V $PKG failed ($1): $out"
  [ -z "$out" ] || fail "dpkg -V $PKG reports changes ($1): $out"
  pass "dpkg -V $PKG is clean $1"
}

# install_deb FILE: dpkg -i, which must succeed; its output in $out.
install_deb() {
  out=$(dpkg -i "$1" 2>&1) || fail "dpkg -i $1 failed: $out"
  echo "$out"
  case "$(package_status)" in
    "install ok installed") ;;
    *) fail "$PKG is '$(package_status)' after dpkg -i $1" ;;
  esac
}

# A copy of the packaged Core that tells another version: the version text
# VERSION with its first digit replaced by $1, the same length, so the
# program stays what it was.
core_with_version() {
  local digit=$1 dest=$2 version patched
  version=$(core_version "$PACKAGED")
  patched=$digit${version#?}
  [ "$patched" != "$version" ] || fail "cannot make a Core other than $version with '$digit'"
  VERSION=$version PATCHED=$patched perl -0777 -pe \
    's/\Q$ENV{VERSION}\E\0/$ENV{PATCHED}\0/g' "$PACKAGED" >"$dest"
  chmod 0755 "$dest"
  [ "$(core_version "$dest")" = "$patched" ] || fail "the patched Core does not say $patched"
  echo "$patched"
}

# repack_deb VERSION: the package again with another Version, in $work.
repack_deb() {
  local dir=$work/repack-$1
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $1/" "$dir/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$work/${PKG}_$1.deb" >/dev/null
  echo "$work/${PKG}_$1.deb"
}

systemd=no
if [ -d /run/systemd/system ]; then systemd=yes; fi

[ "$(id -u)" -eq 0 ] || fail "must run as root (dpkg -i)"
[ -f "$deb" ] || fail "no package at '$deb'"
[ -z "$command_exe" ] || [ -x "$command_exe" ] || fail "no Command at '$command_exe'"
case "$(package_status)" in
  *installed* | *config-files*) fail "$PKG is on this machine already; dpkg -P $PKG first" ;;
esac
for path in "$BASE" "$UNIT" "$ETC_UNIT" "$WANTS"; do
  ! exists "$path" || fail "$path exists already"
done
if [ -n "$command_exe" ] && command_running; then
  fail "a zorvane-command runs already"
fi

work=$(mktemp -d)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    echo "cleaning up: dpkg -P $PKG" >&2
    dpkg -P "$PKG" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
echo "=== checking $deb (systemd running: $systemd) ==="

# --- the package itself ---------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
[ "$(field Package)" = "$PKG" ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
# libc6 from dpkg-shlibdeps; libssl3 by name, since the Core loads libcrypto
# only when it first checks a hash.
case "$depends" in
  *libssl3*libc6* | *libc6*libssl3*) ;;
  *) fail "Depends lacks libc6 or libssl3: '$depends'" ;;
esac
pass "$PKG $version, Depends: $depends"

# Exactly these files, with these modes, all root's.
expected="-rw-r--r-- root/root ./lib/systemd/system/$UNIT_NAME
-rwxr-xr-x root/root ./usr/lib/$PKG/zorvane-core
-rwxr-xr-x root/root ./usr/sbin/zorvane-ctl
-rw-r--r-- root/root ./usr/share/doc/$PKG/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/$PKG/copyright
-rw-r--r-- root/root ./usr/share/man/man8/zorvane-core.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/zorvane-ctl.8.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $NF}' | LC_ALL=C sort -k3)
[ "$files" = "$expected" ] || fail "the package holds:
$files
expected:
$expected"
pass "package holds the Core, zorvane-ctl, the unit, man pages and docs"
for script in preinst postinst prerm postrm md5sums; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script in the package"
done

dpkg-deb -x "$deb" "$work/content"
unit_text=$(cat "$work/content$UNIT")
for line in "Type=notify" "ExecStart=$RUNNING -m svc" "Restart=on-failure" \
  "RestartSec=5" "KillMode=mixed" "WantedBy=multi-user.target"; do
  printf '%s\n' "$unit_text" | grep -qxF "$line" || fail "the unit lacks '$line'"
done
pass "the unit runs $RUNNING with Restart=on-failure and KillMode=mixed"
# Compressed with -n: no name or time stamp in the gzip header, so a
# rebuild gives the same bytes.
for gz in usr/share/man/man8/zorvane-core.8.gz usr/share/man/man8/zorvane-ctl.8.gz \
  usr/share/doc/$PKG/changelog.gz; do
  header=$(od -An -tx1 -N8 "$work/content/$gz" | tr -d ' \n')
  [ "$header" = "1f8b080000000000" ] || fail "$gz is not gzip -n'd (header $header)"
done
changelog_version=$(zcat "$work/content/usr/share/doc/$PKG/changelog.gz" |
  dpkg-parsechangelog -l - -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "changelog.gz is for $changelog_version, the package is $version"
head -n 1 "$work/content/usr/share/doc/$PKG/copyright" |
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
for page in zorvane-core zorvane-ctl; do
  warnings=$(zcat "$work/content/usr/share/man/man8/$page.8.gz" |
    LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -ww -z 2>&1) ||
    fail "$page.8 does not format"
  [ -z "$warnings" ] || fail "$page.8: $warnings"
done
pass "man pages, changelog ($changelog_version) and copyright in order"

# dpkg-buildflags' hardening: immediate binding with a read-only GOT, a
# position-independent executable, the stack protector and the checked
# (fortified) forms of the C library's functions.
for program in usr/lib/$PKG/zorvane-core usr/sbin/zorvane-ctl; do
  path=$work/content/$program
  readelf -d "$path" | grep -q 'FLAGS_1.*NOW' || fail "$program is not linked with -z now"
  readelf -lW "$path" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
  [ "$(readelf -h "$path" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" = DYN ] ||
    fail "$program is not position-independent"
  symbols=$(readelf -sW --dyn-syms "$path")
  echo "$symbols" | grep -q ' __stack_chk_fail' || fail "$program has no stack protector"
  echo "$symbols" | grep -q ' __[a-z_]*_chk@' || fail "$program calls no fortified function"
done
pass "the programs are built with bindnow, RELRO, PIE, stack protector and fortify"

upgrade1=$(repack_deb "$version+upgrade1")
upgrade2=$(repack_deb "$version+upgrade2")

# --- install ----------------------------------------------------------------
# The operator put the Command into the base directory beforehand.
if [ -n "$command_exe" ]; then
  install -d -m 0755 "$BASE"
  install -m 0755 "$command_exe" "$BASE/zorvane-command"
fi
installed=yes
install_deb "$deb"
pass "dpkg -i succeeded"

[ "$(dpkg -S "$UNIT" 2>/dev/null)" = "$PKG: $UNIT" ] || fail "dpkg does not own $UNIT"
for path in "$PACKAGED" "$CTL"; do
  [ "$(dpkg -S "$path" 2>/dev/null)" = "$PKG: $path" ] || fail "dpkg does not own $path"
done
! dpkg -S "$RUNNING" >/dev/null 2>&1 || fail "dpkg owns $RUNNING, which the Core replaces"
cmp -s "$PACKAGED" "$RUNNING" || fail "$RUNNING is not a copy of $PACKAGED"
[ "$(stat -c %a "$RUNNING")" = 755 ] || fail "$RUNNING has mode $(stat -c %a "$RUNNING")"
check_verify "after the installation"

# Enabled the way deb-systemd-helper does it, with its record for purge.
[ "$(readlink -f "$WANTS")" = "$(readlink -f "$UNIT")" ] || fail "$WANTS does not link to $UNIT"
[ -f "$DSH/$UNIT_NAME.dsh-also" ] || fail "deb-systemd-helper has no record of $UNIT_NAME"
pass "$UNIT_NAME is enabled, with deb-systemd-helper's record"

if [ -d "$TEXTFILE_DIR" ]; then
  [ "$(readlink "$METRICS_LINK")" = "$METRICS" ] ||
    fail "$METRICS_LINK does not link to $METRICS"
  pass "node_exporter's textfile directory links to the metrics file"
fi

if [ "$systemd" = no ]; then
  echo "$out" | grep -q "systemd is not running" ||
    fail "postinst did not say that systemd is not running"
  pass "postinst enabled the service offline and said so"
else
  systemctl is-active --quiet "$SERVICE" || fail "$SERVICE is not active after dpkg -i"
  [ "$(systemctl is-enabled "$SERVICE")" = enabled ] || fail "$SERVICE is not enabled"
  fragment=$(systemctl show -p FragmentPath --value "$SERVICE")
  [ "$(readlink -f "$fragment")" = "$(readlink -f "$UNIT")" ] ||
    fail "systemd loads $SERVICE from '$fragment', not $UNIT"
  [ "$(readlink -f "/proc/$(main_pid)/exe")" = "$RUNNING" ] ||
    fail "the service's main process is not $RUNNING"
  verify_out=$(systemd-analyze verify "$UNIT" 2>&1) || fail "systemd-analyze verify: $verify_out"
  pass "$SERVICE is active and enabled, running $RUNNING"

  # Hardening: the exposure stays at what was measured, and the Core
  # still has what it needs under it.
  exposure=$(systemd-analyze security --no-pager "$UNIT_NAME" |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
  awk -v e="$exposure" -v m="$MAX_EXPOSURE" 'BEGIN { exit !(e <= m) }' ||
    fail "exposure $exposure is above $MAX_EXPOSURE"
  pass "systemd-analyze security: exposure $exposure (at most $MAX_EXPOSURE)"
  [ "$(stat -c '%a %U' "$RUNTIME")" = "700 root" ] ||
    fail "$RUNTIME is '$(stat -c '%a %U' "$RUNTIME")', not 700 root"
  wait_for "the Core writes $LOG" 10 grep -qF "[CORE] Service started successfully" "$LOG"
  # The Core looks for a unit of its own -m install only: it must leave the
  # packaged one alone.
  for path in "$ETC_UNIT" "$ETC_UNIT.d"; do
    ! exists "$path" || fail "the Core wrote $path"
  done
  # 0, or a status of its own for what ails the Command (10 to 13): either
  # way the Core answered.
  ctl_status=0
  ctl_out=$("$CTL" status) || ctl_status=$?
  case $ctl_status in
  0 | 1[0-3]) ;;
  *) fail "zorvane-ctl status exited with $ctl_status: $ctl_out" ;;
  esac
  echo "$ctl_out"
  echo "$ctl_out" | grep -q "^Core: *pid $(main_pid)," || fail "zorvane-ctl status names another Core"
  pass "zorvane-ctl status answers from $CTL"

  if [ -n "$command_exe" ]; then
    wait_for "the Command runs" 15 command_running
    wait_for "zorvane-ctl status shows the Command" 10 sh -c \
      "'$CTL' status | grep -q '^Command: *pid $(command_pids),'"
    pass "the Command runs (pid $(command_pids)), and zorvane-ctl status shows it"

    wait_for "the metrics file shows the Command" 10 \
      grep -qx "zorvane_command_pid $(command_pids)" "$METRICS"
    [ "$(stat -c %a "$METRICS")" = 644 ] ||
      fail "$METRICS has mode $(stat -c %a "$METRICS")"
    if [ -d "$TEXTFILE_DIR" ] && id prometheus >/dev/null 2>&1; then
      runuser -u prometheus -- grep -q "^zorvane_command_up 1$" "$METRICS_LINK" ||
        fail "the user prometheus cannot read the metrics through $METRICS_LINK"
    fi
    pass "the metrics file shows the Command, readable by node_exporter's user"

    # A crash, which the Core counts in its state; upgrades must keep it.
    # The Core takes a Command's end for a crash only within 10 s of its
    # start: one that has run for long (on a slow machine) is ended first,
    # and its successor is killed as soon as it runs.
    first=$(command_pids)
    if [ "$(ps -o etimes= -p "$first" | tr -d ' ')" -ge 8 ]; then
      kill -KILL "$first"
      wait_for "the Core starts the Command again" 15 sh -c \
        "pid=\$(pgrep -x zorvane-command) && [ \"\$pid\" != '$first' ]"
    fi
    # shellcheck disable=SC2046 # one word per pid
    kill -KILL $(command_pids)
    wait_for "the Core counts the crash" 10 sh -c "grep -q '\"crash_count\":[1-9]' '$STATE'"
    pass "the Core counted the Command's crash"
  fi
fi

# --- a self-update to an older build, then an upgrade that replaces it -----
older=$(core_with_version 0 "$BASE/zorvane-core.next")
if [ "$systemd" = yes ]; then
  pid=$(main_pid)
  epoch=$(state_number core_epoch)
  # What the Core's self-update does: rename the running executable aside
  # and the new one over it, then end the process, which systemd restarts
  # from the new executable. (A CORE_UPDATE request is refused for the 45 s
  # of the grace window after each spawn; the exit with status 1 that it
  # ends with is tested in tests/systemd.)
  mv -f "$RUNNING" "$BASE/zorvane-core.old"
  mv -f "$BASE/zorvane-core.next" "$RUNNING"
  kill -KILL "$pid"
  wait_for "systemd restarts the updated Core" 30 restarted_from "$pid"
  [ "$(core_version "$RUNNING")" = "$older" ] || fail "the running Core is not the update"
  [ "$(state_number core_epoch)" -gt "$epoch" ] || fail "the epoch did not grow over the self-update"
  wait_for "the successor deletes zorvane-core.old" 10 test ! -e "$BASE/zorvane-core.old"
  pass "self-update to $older: systemd restarted the Core from it"
else
  mv -f "$BASE/zorvane-core.next" "$RUNNING"
fi
check_verify "after the self-update"

pid=$( [ "$systemd" = yes ] && main_pid || echo 0)
epoch=$(state_number core_epoch)
crashes=$(state_number crash_count)
install_deb "$upgrade1"
[ "$(dpkg-query -W -f='${Version}' "$PKG")" = "$version+upgrade1" ] || fail "the upgrade did not install"
cmp -s "$PACKAGED" "$RUNNING" || fail "the upgrade left the older self-updated Core running"
check_verify "after the upgrade"
if [ "$systemd" = yes ]; then
  wait_for "the upgraded service runs again" 15 restarted_from "$pid"
  [ "$(state_number core_epoch)" -gt "$epoch" ] || fail "the upgrade lost the epoch ($epoch)"
  # The stop for the upgrade may add one: the Core counts a Command it
  # stops within 10 s of its start as a crash. It must not start over.
  after=$(state_number crash_count)
  [ "$after" -ge "$crashes" ] && [ "$after" -le $((crashes + 1)) ] ||
    fail "the crash count went from $crashes to $after over the upgrade"
  [ "$(systemctl is-enabled "$SERVICE")" = enabled ] || fail "the upgrade disabled $SERVICE"
  pass "upgrade to $version+upgrade1: the packaged Core replaced $older; epoch and crash count kept"
fi

# --- a newer Core from a self-update survives the next upgrade -------------
newer=$(core_with_version 9 "$BASE/zorvane-core.next")
mv -f "$BASE/zorvane-core.next" "$RUNNING"
check_verify "after a second self-update"
install_deb "$upgrade2"
echo "$out" | grep -q "keeping $RUNNING: its version $newer" ||
  fail "postinst did not say it keeps the newer Core"
[ "$(core_version "$RUNNING")" = "$newer" ] || fail "the upgrade replaced the newer Core $newer"
check_verify "after the upgrade that kept the newer Core"
if [ "$systemd" = yes ]; then
  wait_for "the service runs again" 15 restarted_from "$pid"
  pass "upgrade to $version+upgrade2 kept the self-updated Core $newer"
fi

# --- stop: the Core's own stop ends the Command -----------------------------
if [ "$systemd" = yes ]; then
  wait_for "the Core's start is logged" 10 sh -c \
    "tail -n 40 '$LOG' | grep -qF '[CORE] Service started successfully'"
  lines=$(wc -l <"$LOG")
  systemctl stop "$SERVICE" || fail "systemctl stop failed"
  [ "$(systemctl show -p Result --value "$SERVICE")" = success ] ||
    fail "the stop ended with Result=$(systemctl show -p Result --value "$SERVICE")"
  ! command_running || fail "a Command runs after the stop: $(command_pids)"
  stop_log=$(tail -n "+$((lines + 1))" "$LOG")
  for line in "[CORE] Service stopping" "[CORE] Supervisor stopping" \
    "[CORE] Supervisor stopped" "[CORE] Service stopped"; do
    printf '%s\n' "$stop_log" | grep -qF "$line" || fail "no '$line' in the log of the stop"
  done
  pass "systemctl stop ran the Core's stop sequence and left no Command"
  # The Core's check of its restart settings found the packaged unit.
  ! grep -qF "recovery settings not checked" "$LOG" ||
    fail "the Core took its service for one that is not installed"
  ! grep -qF "[CORE] SCM recovery" "$LOG" ||
    fail "the Core found fault with the packaged unit's restart settings"
  systemctl start "$SERVICE" || fail "systemctl start failed"
  [ -z "$command_exe" ] || wait_for "the Command runs again" 15 command_running
fi

# --- remove: programs and unit go, state and enablement record stay --------
out=$(dpkg -r "$PKG" 2>&1) || fail "dpkg -r failed: $out"
echo "$out"
case "$(package_status)" in
  *config-files*) ;;
  *) fail "$PKG is '$(package_status)' after dpkg -r" ;;
esac
for path in "$UNIT" "$PACKAGED" "$CTL" "$RUNNING" "/usr/share/man/man8/zorvane-core.8.gz"; do
  ! exists "$path" || fail "$path is left after dpkg -r"
done
for path in "$STATE" "$LOG"; do
  [ -f "$path" ] || fail "dpkg -r removed $path"
done
[ -z "$command_exe" ] || [ -f "$BASE/zorvane-command" ] || fail "dpkg -r removed the Command"
[ -f "$DSH/$UNIT_NAME.dsh-also" ] || fail "dpkg -r dropped deb-systemd-helper's record"
! exists "$METRICS_LINK" || fail "$METRICS_LINK is left after dpkg -r"
if [ "$systemd" = yes ]; then
  ! systemctl is-active --quiet "$SERVICE" || fail "$SERVICE is active after dpkg -r"
  [ "$(systemctl is-enabled "$SERVICE" 2>/dev/null)" != enabled ] || fail "$SERVICE is enabled after dpkg -r"
  ! command_running || fail "a Command runs after dpkg -r"
fi
pass "dpkg -r stopped the service and removed the programs and the unit, keeping the state"

# --- purge: nothing of the package is left ----------------------------------
out=$(dpkg -P "$PKG" 2>&1) || fail "dpkg -P failed: $out"
echo "$out"
installed=no
[ -z "$(package_status)" ] || [ "$(package_status)" = "unknown ok not-installed" ] ||
  fail "$PKG is '$(package_status)' after dpkg -P"
for path in "$BASE" "$WANTS" "$DSH/$UNIT_NAME.dsh-also" \
  "$DSH/multi-user.target.wants/$UNIT_NAME" "$RUNTIME" "/usr/lib/$PKG" "/usr/share/doc/$PKG"; do
  ! exists "$path" || fail "$path is left after dpkg -P"
done
if [ "$systemd" = yes ]; then
  [ "$(systemctl show -p LoadState --value "$SERVICE")" = not-found ] ||
    fail "systemd still knows $SERVICE after dpkg -P"
fi
pass "dpkg -P removed the base directory, the enablement and its record"
echo "PASS"
