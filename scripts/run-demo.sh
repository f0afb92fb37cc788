#!/bin/sh
# Builds the Linux programs and runs the Core in the console (debug mode,
# debug logging) in a scratch base directory, supervising the demo Command
# when it has been built. Ctrl+C ends it.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
base="${ZORVANE_DEMO_DIR:-$(mktemp -d /tmp/zorvane-demo.XXXXXX)}"
mkdir -p "$base"
cp build/linux/cmd/core/zorvane-core "$base/"
if [ -x build/linux/cmd/command-demo/zorvane-command ]; then
  cp build/linux/cmd/command-demo/zorvane-command "$base/"
fi
echo "Base directory: $base"
cd "$base"
exec ./zorvane-core -m debug -log DEBUG
