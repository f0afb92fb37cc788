#!/bin/sh
# Builds the Debian package, installs it on this machine with dpkg -i,
# checks the installation, reinstalls it over itself (the upgrade path),
# purges it and checks that nothing is left. Needs root. Exits non-zero on
# the first failure.
#
#   tests/packaging/check_deb.sh            build with scripts/package.sh
#   tests/packaging/check_deb.sh FILE.deb   check a package built already
set -eu
cd "$(dirname "$0")/../.."

PKG=zorvane-core
DIR=/opt/zorvane
SERVICE=ZorvaneCore
UNIT=/etc/systemd/system/$SERVICE.service
WANTS=/etc/systemd/system/multi-user.target.wants/$SERVICE.service

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (dpkg -i)"
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q installed; then
  fail "$PKG is installed already; remove it first (dpkg -P $PKG)"
fi
[ ! -e "$DIR" ] || fail "$DIR exists already"
[ ! -e "$UNIT" ] || fail "$UNIT exists already"

if [ $# -ge 1 ]; then
  deb=$1
else
  ./scripts/package.sh linux
  version=$(sed -n 's/^project(ZorvaneCore VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  deb=build/linux/packages/${PKG}_${version}_$(dpkg --print-architecture).deb
fi
[ -f "$deb" ] || fail "no package at '$deb'"
echo "=== checking $deb ==="

installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    echo "cleaning up: dpkg -P $PKG" >&2
    dpkg -P "$PKG" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# --- the package itself ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$PKG" ] || fail "Package is '$(field Package)'"
[ "$(field Maintainer)" = "Zorvane Core team" ] || fail "Maintainer is '$(field Maintainer)'"
case "$(field Depends)" in
  *libc6*) pass "Depends: $(field Depends)" ;;
  *) fail "Depends does not name libc6: '$(field Depends)'" ;;
esac
# Exactly the two programs, nothing of the demo Command or the tests.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort | tr '\n' ' ')
[ "$files" = "./opt/zorvane/zorvane-core ./opt/zorvane/zorvane-ctl " ] ||
  fail "unexpected files in the package: $files"
pass "package holds $files"
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null || fail "no $script in the package"
done

# --- install ---
out=$(dpkg -i "$deb" 2>&1) && status=0 || status=$?
echo "$out"
installed=yes
[ "$status" -eq 0 ] || fail "dpkg -i exited with $status"
dpkg-query -W -f='${Status}' "$PKG" | grep -q "install ok installed" ||
  fail "$PKG is not 'install ok installed'"
pass "dpkg -i succeeded"

if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet "$SERVICE" || fail "$SERVICE is not active after installation"
  pass "$SERVICE is running"
else
  echo "$out" | grep -q "systemd is not running" ||
    fail "postinst did not say that systemd is not running"
  pass "postinst reported that systemd is not running"
fi

for prog in zorvane-core zorvane-ctl; do
  [ -x "$DIR/$prog" ] || fail "$DIR/$prog is missing or not executable"
done
v=$("$DIR/zorvane-core" -version) || fail "zorvane-core -version failed"
echo "$v" | grep -q "$(field Version)" || fail "zorvane-core -version says '$v'"
pass "zorvane-core -version: $v"
# zorvane-ctl has no -version; without a command it prints its usage and
# exits 2, which shows that the installed program loads and runs.
ctl=$("$DIR/zorvane-ctl" 2>&1) && status=0 || status=$?
[ "$status" -eq 2 ] || fail "zorvane-ctl without a command exited with $status"
echo "$ctl" | grep -q "^usage: zorvane-ctl" || fail "zorvane-ctl printed '$ctl'"
pass "zorvane-ctl runs (prints its usage)"

# The service is registered (offline when systemd is not running) and points
# at the installed binary.
if echo "$out" | grep -q "could not be registered"; then
  echo "note: the service could not be registered in this environment"
else
  [ -f "$UNIT" ] || fail "$UNIT was not written"
  grep -q "^ExecStart=\"$DIR/zorvane-core\"" "$UNIT" || fail "$UNIT does not start $DIR/zorvane-core"
  [ -L "$WANTS" ] || fail "$SERVICE is not enabled ($WANTS missing)"
  pass "$SERVICE registered and enabled"
fi

# --- reinstall over itself: the upgrade path keeps the service ---
out=$(dpkg -i "$deb" 2>&1) && status=0 || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "reinstalling with dpkg -i exited with $status"
if [ -f "$UNIT" ]; then
  echo "$out" | grep -q "already registered" || fail "postinst did not keep the registered service"
fi
pass "reinstallation succeeded"

# A file the Core writes at run time, which purge removes too.
echo "log line" >"$DIR/core.log"

# --- purge ---
out=$(dpkg -P "$PKG" 2>&1) && status=0 || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "dpkg -P exited with $status"
installed=no
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q "installed"; then
  fail "$PKG is still installed"
fi
for path in "$DIR/zorvane-core" "$DIR/zorvane-ctl" "$DIR" "$UNIT" "$WANTS"; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after purge"; fi
done
pass "dpkg -P removed the programs, $DIR and the service"
echo "PASS"
