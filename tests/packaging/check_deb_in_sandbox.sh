#!/bin/sh
# Runs check_deb.sh inside a throw-away systemd (scripts/systemd-sandbox.sh),
# so the package is installed, started as a real systemd service and purged
# there, and the host's own package database is never touched: a run that is
# interrupted half-way leaves nothing behind for the next one. Needs root.
#
#   tests/packaging/check_deb_in_sandbox.sh            build with scripts/package.sh
#   tests/packaging/check_deb_in_sandbox.sh FILE.deb   check a package built already
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd -P)
SANDBOX=$ROOT/scripts/systemd-sandbox.sh
NAME=zv-deb-$(printf '%s' "$ROOT" | cksum | cut -d' ' -f1)

if [ $# -ge 1 ]; then
  deb=$(readlink -f "$1")
else
  ./scripts/package.sh linux
  version=$(sed -n 's/^project(ZorvaneCore VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  deb=$ROOT/build/linux/packages/zorvane-core_${version}_$(dpkg --print-architecture).deb
fi
[ -f "$deb" ] || {
  echo "FAIL: no package at '$deb'" >&2
  exit 1
}

trap '"$SANDBOX" stop "$NAME" >/dev/null 2>&1 || true' EXIT
"$SANDBOX" start "$NAME" --bind-ro "$ROOT" --bind-ro "$(dirname "$deb")"
"$SANDBOX" run "$NAME" -- "$ROOT/tests/packaging/check_deb.sh" "$deb"
