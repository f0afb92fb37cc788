#!/bin/sh
# Sets up, builds both platforms and the sanitizer builds, and runs every test:
# Linux (gcc), ThreadSanitizer, AddressSanitizer + UndefinedBehaviorSanitizer,
# the fuzz targets over their corpora, and the Windows build under Wine.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS="${JOBS:-$(nproc)}"

run_preset() {
  echo "=== $1 ==="
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$JOBS"
  ctest --preset "$1" -j "$JOBS"
}

run_preset linux

echo "=== Core under systemd ==="
if [ "$(id -u)" -eq 0 ]; then
  # A throw-away systemd in a container (scripts/systemd-sandbox.sh) runs the
  # Core as its service: install, start, self-update, crash, stop, uninstall.
  ctest --preset linux -L systemd
else
  echo "skipped: booting systemd in a container needs root"
fi

echo "=== Debian package ==="
if [ "$(id -u)" -eq 0 ]; then
  ./tests/packaging/check_deb.sh
else
  echo "skipped: installing the package needs root"
fi
run_preset linux-asan
run_preset linux-tsan

echo "=== fuzz (corpora only) ==="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS"
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  "$target" -runs=0 "fuzz/corpus/${name%_fuzz}" 2>&1 | tail -1
done

echo "=== windows (under Wine) ==="
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$JOBS"
./scripts/wine-session.sh start
trap './scripts/wine-session.sh stop' EXIT
# Wine programs share one server; two at a time keeps the machine responsive.
# The installation tests register the one real service name, so they run
# alone, after the others.
ctest --preset windows -j 2 -E 'ServiceInstallWin|EnsureSCMRecoveryConfig'
ctest --preset windows -R 'ServiceInstallWin|EnsureSCMRecoveryConfig'
