#!/bin/sh
# Builds the Linux programs (without the tests) and runs the Core in the
# console (debug mode, debug logging) in a scratch base directory,
# supervising the demo Command. Ctrl+C ends both.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVANE_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target zorvane-core zorvane-command zorvane-ctl
base="${ZORVANE_DEMO_DIR:-$(mktemp -d /tmp/zorvane-demo.XXXXXX)}"
mkdir -p "$base"
cp build/demo/cmd/core/zorvane-core build/demo/cmd/command-demo/zorvane-command "$base/"
echo "Base directory: $base"
echo "Ask it: build/demo/cmd/ctl/zorvane-ctl status"
echo "What the Command writes: $base/command.log"
cd "$base"
# Ctrl+C goes to the Core, whose debug mode ends without its stop sequence:
# the Command it started, in a process group of its own, is ended here.
trap : INT
status=0
./zorvane-core -m debug -log DEBUG || status=$?
pkill -KILL -f "^$base/zorvane-command -m agentsvc " 2>/dev/null || true
exit "$status"
