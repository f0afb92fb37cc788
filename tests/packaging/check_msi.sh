#!/bin/bash
# Checks the Windows installer under Wine, in a Wine prefix of its own
# (copied from the shared one, removed at the end): its tables read back
# with msiinfo, then msiexec installs it (the programs in Program
# Files\Zorvane, the service ZorvaneCore registered with -m svc and
# started), an upgrade to a later version keeps the Core's state, the
# removal takes the service and the programs and keeps the state, and a
# removal with PURGE=1 deletes the state too. Exits non-zero with
# "FAIL: ..." on the first failure.
#
#   tests/packaging/check_msi.sh FILE.msi
#
# What Wine cannot show: it keeps no ACLs (the folder's protected ACL is
# set by -m install -protect-folder, a custom action whose row is checked
# here, and read back by the Windows unit tests where Windows keeps it), and
# `sc qc` fails there, so the registration is read from the registry.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 FILE.msi" >&2; exit 2; }
msi=$(readlink -f "$1")
cd "$(dirname "$0")/../.."
ROOT=$(pwd -P)

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

for tool in wixl msiinfo msiextract wine; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh)"
done

: "${ZORVANE_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/wineprefix}"
work=$(mktemp -d "${TMPDIR:-/tmp}/zv-msi.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
cleanup() {
  # Only this prefix's own server, which ends a few seconds after its last
  # program anyway.
  WINEPREFIX=$work/prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the tables ------------------------------------------------------------
step "tables"
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
version=$(table Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
[ -n "$version" ] || fail "no ProductVersion"
resource_version=$(msiextract -C "$work/extract" "$msi" >/dev/null &&
  strings -el "$(find "$work/extract" -name zorvane-core.exe)" |
  grep -A1 -x ProductVersion | tail -n 1)
[ "$resource_version" = "$version" ] ||
  fail "ProductVersion $version, the version resource says $resource_version"
table File | grep -q $'\tzorvane-core.exe\t' || fail "zorvane-core.exe not in File"
table File | grep -q $'\tzorvane-ctl.exe\t' || fail "zorvane-ctl.exe not in File"
table Directory | grep -q $'^INSTALLDIR\tProgramFiles64Folder\tZorvane$' ||
  fail "not installed into Program Files\\Zorvane: $(table Directory)"
# Deferred, as LocalSystem (3072), from the installed file (18).
table CustomAction | grep -qx $'RegisterService\t3090\tCoreExe\t-m install -protect-folder\t' ||
  fail "no -m install -protect-folder as LocalSystem: $(table CustomAction)"
table CustomAction | grep -qx $'UnregisterService\t3154\tCoreExe\t-m uninstall -purge=\\[PURGE\\]\t' ||
  fail "no -m uninstall: $(table CustomAction)"
# Started at install (1), stopped at install and removal (2 + 32).
table ServiceControl | grep -q $'^CoreService\tZorvaneCore\t35\t' ||
  fail "ServiceControl: $(table ServiceControl)"
seq_of() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
[ "$(seq_of RemoveExistingProducts)" -lt "$(seq_of UnregisterService)" ] &&
  [ "$(seq_of UnregisterService)" -lt "$(seq_of StopServices)" ] &&
  [ "$(seq_of InstallFiles)" -lt "$(seq_of RegisterService)" ] &&
  [ "$(seq_of RegisterService)" -lt "$(seq_of StartServices)" ] ||
  fail "sequence: $(table InstallExecuteSequence)"

# ---- a prefix of its own ---------------------------------------------------
step "Wine prefix"
[ -f "$ZORVANE_WINEPREFIX/system.reg" ] || ./scripts/wine-session.sh start
cp -a "$ZORVANE_WINEPREFIX" "$WINEPREFIX"
# Kept while the test runs, so that the service is not ended with the last
# ordinary program.
wineserver -p10 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
dir="$WINEPREFIX/drive_c/Program Files/Zorvane"
key='HKLM\SYSTEM\CurrentControlSet\Services\ZorvaneCore'
# A service left in the copied prefix by another test would make -m install
# fail.
wine sc delete ZorvaneCore </dev/null >/dev/null 2>&1 || true

msiexec_run() {
  wine msiexec "$@" /qn /l*v "$work/msiexec.log" </dev/null >/dev/null 2>&1 ||
    { iconv -f UTF-16LE -t UTF-8 "$work/msiexec.log" 2>/dev/null | tail -n 40 >&2 || true
      fail "msiexec $*"; }
}
image_path() {
  wine reg query "$key" /v ImagePath </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/.*ImagePath *REG_[A-Z_]* *//p'
}
service_state() {
  wine sc query ZorvaneCore </dev/null 2>/dev/null | tr -d '\r' |
    sed -n 's/.*STATE *: *[0-9]* *//p'
}
# Waits up to 10 s for the command to succeed.
wait_for() {
  what=$1
  shift
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what"
}
is_running() { [ "$(service_state)" = RUNNING ]; }
has_state() { [ -f "$dir/core-state.json" ]; }
is_removed() { ! wine reg query "$key" </dev/null >/dev/null 2>&1; }

# ---- install -----------------------------------------------------------------
step "install"
msiexec_run /i "$msi"
[ -f "$dir/zorvane-core.exe" ] || fail "zorvane-core.exe not installed"
[ -f "$dir/zorvane-ctl.exe" ] || fail "zorvane-ctl.exe not installed"
path=$(image_path)
case "$path" in
  *'Program Files\Zorvane\zorvane-core.exe" -m svc') ;;
  *) fail "service ImagePath: '$path'" ;;
esac
wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZorvaneCore' \
  </dev/null >/dev/null 2>&1 || fail "no event source"
# The table starts the service, and the Core saves its first epoch.
wait_for "the service runs: $(service_state)" is_running
wait_for "the Core saved no state" has_state
core_epoch() { sed -n 's/.*"core_epoch": *\([0-9]*\).*/\1/p' "$dir/core-state.json"; }
has_epoch() { [ -n "$(core_epoch)" ] && [ "$(core_epoch)" -ge 1 ]; }
wait_for "no epoch in the state: $(cat "$dir/core-state.json")" has_epoch
echo "vendor's own" >"$dir/zorvane-command.conf"

# ---- upgrade -----------------------------------------------------------------
step "upgrade"
# The same programs as a later version, built from the same source.
mkdir -p "$work/next"
(cd "$work/next" &&
  cp "$(find "$work/extract" -name zorvane-core.exe)" \
    "$(find "$work/extract" -name zorvane-ctl.exe)" \
    "$(find "$work/extract" -name README.txt)" . &&
  next_version=$(echo "$version" | awk -F. '{ print $1 "." $2 "." $3 + 1 }') &&
  wixl -a x64 -D Version="$next_version" -o next.msi \
    "$ROOT/packaging/windows/zorvane-core.wxs") || fail "wixl of the later version"
epoch_before=$(core_epoch)
msiexec_run /i "$work/next/next.msi"
wait_for "the upgraded service runs: $(service_state)" is_running
[ -f "$dir/zorvane-command.conf" ] || fail "the upgrade took a file of the vendor's"
has_state || fail "the upgrade took the state"
# The upgraded Core started from the state the first one left.
# The upgraded Core went on from the state the first one left: a lost state
# would start again at 1.
upgraded_epoch() { [ "$(core_epoch)" -gt "$epoch_before" ]; }
wait_for "the upgraded Core did not go on from epoch $epoch_before" upgraded_epoch
wine reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>/dev/null |
  tr -d '\r' | grep -c 'DisplayName.*Zorvane Core' | grep -qx 1 ||
  fail "not exactly one Zorvane Core installed after the upgrade"

# ---- removal ---------------------------------------------------------------
step "removal keeps the state"
msiexec_run /x "$work/next/next.msi"
wait_for "the service is still registered" is_removed
[ ! -e "$dir/zorvane-core.exe" ] || fail "zorvane-core.exe left behind"
[ ! -e "$dir/zorvane-ctl.exe" ] || fail "zorvane-ctl.exe left behind"
has_state || fail "the removal took the state"

step "removal with PURGE=1"
msiexec_run /i "$msi"
wait_for "the service runs again: $(service_state)" is_running
msiexec_run /x "$msi" PURGE=1
wait_for "the service is still registered" is_removed
! has_state || fail "PURGE=1 left the state"
ls "$dir"/core*.log* >/dev/null 2>&1 && fail "PURGE=1 left the logs: $(ls "$dir")"
[ ! -e "$dir/zorvane-core.exe" ] || fail "zorvane-core.exe left behind"
echo "MSI: all checks passed"
