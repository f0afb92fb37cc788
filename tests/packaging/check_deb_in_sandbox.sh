#!/bin/sh
# Runs check_deb.sh inside a throw-away systemd (scripts/systemd-sandbox.sh),
# so the package is installed, started as a real systemd service, updated,
# upgraded, stopped, removed and purged there, and the host's own package
# database is never touched: a run that is interrupted half-way leaves
# nothing behind for the next one. Needs root.
#
#   tests/packaging/check_deb_in_sandbox.sh
#       builds the package and the demo Command in build/linux (or in
#       $LINUX_BUILD_DIR) and checks them
#   tests/packaging/check_deb_in_sandbox.sh FILE.deb [COMMAND]
#       checks a package built already, with COMMAND as the Command
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd -P)
SANDBOX=$ROOT/scripts/systemd-sandbox.sh
NAME=zv-deb-$(printf '%s' "$ROOT" | cksum | cut -d' ' -f1)

if [ $# -ge 1 ]; then
  deb=$(readlink -f "$1")
  command_exe=${2:+$(readlink -f "$2")}
else
  build=${LINUX_BUILD_DIR:-build/linux}
  LINUX_BUILD_DIR=$build ./scripts/package.sh linux
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset linux -B "$build" >/dev/null
  fi
  cmake --build "$build" -j "${JOBS:-2}" --target zorvane-command
  version=$(sed -n 's/^project(ZorvaneCore VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  deb=$(readlink -f "$build")/packages/zorvane-core_${version}_$(dpkg --print-architecture).deb
  command_exe=$(readlink -f "$build")/cmd/command-demo/zorvane-command
fi
[ -f "$deb" ] || {
  echo "FAIL: no package at '$deb'" >&2
  exit 1
}

set -- --bind-ro "$ROOT" --bind-ro "$(dirname "$deb")"
if [ -n "$command_exe" ]; then
  set -- "$@" --bind-ro "$(dirname "$command_exe")"
fi
trap '"$SANDBOX" stop "$NAME" >/dev/null 2>&1 || true' EXIT
"$SANDBOX" start "$NAME" "$@"
# The sandbox's root is the host's: a policy-rc.d that forbids starting
# services there (containers, image builds) would keep deb-systemd-invoke
# from starting the service in the sandbox too.
"$SANDBOX" run "$NAME" -- rm -f /usr/sbin/policy-rc.d
"$SANDBOX" run "$NAME" -- "$ROOT/tests/packaging/check_deb.sh" "$deb" $command_exe
