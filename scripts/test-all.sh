#!/bin/sh
# Sets up, checks the formatting, builds both platforms and the sanitizer
# builds, and runs every test: Linux (gcc), ThreadSanitizer,
# AddressSanitizer + UndefinedBehaviorSanitizer, the fuzz targets (their
# corpora, then a bounded run each), and the Windows build under Wine.
# Prints how long each build and each test run took.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS="${JOBS:-$(nproc)}"
# Seconds each fuzz target runs after its corpus.
FUZZ_SECONDS="${FUZZ_SECONDS:-45}"

# Runs a command and prints how long it took.
timed() {
  label=$1
  shift
  started=$(date +%s)
  "$@"
  echo "--- $label: $(($(date +%s) - started)) s"
}

# Configures, builds and tests a preset; further arguments go to ctest.
run_preset() {
  preset=$1
  shift
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  timed "$preset build" cmake --build --preset "$preset" -j "$JOBS"
  timed "$preset tests" ctest --preset "$preset" -j "$JOBS" "$@"
}

echo "=== format ==="
# Debian's clang-format 14 with the repository's settings: every C++ file
# outside build/ must already be as it would write it.
timed "format" find . \( -path ./build -o -path ./.git \) -prune -o -type f \
  \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) \
  -exec clang-format-14 --style=file:.clang-format --dry-run --Werror {} +

# The systemd test has a stage of its own, below.
run_preset linux -LE systemd

echo "=== Core under systemd ==="
if [ "$(id -u)" -eq 0 ]; then
  # A throw-away systemd in a container (scripts/systemd-sandbox.sh) runs the
  # Core as its service: install, start, self-update, crash, stop, uninstall.
  timed "Core under systemd" ctest --preset linux -L systemd
else
  echo "skipped: booting systemd in a container needs root"
fi

echo "=== Release build (the project's defaults) ==="
# What a user or a packager builds: no preset, only the build type, and
# warnings made errors here as in the presets (the project itself does not).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
timed "Release build" cmake --build build/release -j "$JOBS"
build/release/cmd/core/zorvane-core -version

echo "=== Python client ==="
# pip installs clients/python into a fresh venv with nothing from an index
# (the package builds itself from the standard library); its tests then run
# against the installed package. The example Command built on it runs under
# the Core in the linux tests (ThePythonExampleCommandIsHealthyUnderTheCore).
rm -rf build/python-venv
python3 -m venv build/python-venv
timed "Python client" sh -c 'build/python-venv/bin/pip install --quiet \
  --no-index ./clients/python &&
  cd build && python-venv/bin/python -m unittest discover \
    -s ../clients/python/tests -t ../clients/python/tests'

echo "=== Debian package ==="
# dpkg-buildpackage with debhelper, then lintian, which must find no error
# and no warning (a tag overridden would be in
# debian/zorvane-core.lintian-overrides, with the reason).
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
deb=build/linux/packages/zorvane-core_${version}_$(dpkg --print-architecture).deb
timed "Debian package build" ./scripts/package.sh linux
timed "lintian" lintian --fail-on error,warning "${deb%.deb}.changes"
if [ "$(id -u)" -eq 0 ]; then
  # Installed, started and purged inside a throw-away systemd: the host's
  # package database is never touched.
  timed "Debian package" ./tests/packaging/check_deb_in_sandbox.sh "$deb" \
    build/linux/cmd/command-demo/zorvane-command
else
  echo "skipped: booting systemd in a container needs root"
fi
# The sanitizer builds run every unit test and the end-to-end tests that
# take seconds. The end-to-end tests below spend minutes each waiting out the
# Core's real 30-s and 45-s periods; the plain build runs them, and the code
# they reach runs under both sanitizers in the unit tests on a manual clock.
LONG_E2E='AHealthyUpdateIsKeptAndTheFallbackDeleted|ASelfUpdateReplacesTheCoreAndTheSuccessorCleansUp|ScriptCommandE2eTest|KillsPreExistingCommandsAndRoguesButNotItsOwn'
run_preset linux-asan -E "$LONG_E2E"
run_preset linux-tsan -E "$LONG_E2E"

# Replays a target's corpus, then lets it search for FUZZ_SECONDS. New inputs
# go to a scratch corpus in the build directory, so fuzz/corpus changes only
# by hand; a crash, a leak, a failed check or an input that takes longer
# than -timeout fails the run and leaves the input in build/fuzz/artifacts.
fuzz_target() {
  target=$1
  name=$(basename "$target" _fuzz)
  seeds=fuzz/corpus/$name
  scratch=build/fuzz/scratch-corpus/$name
  artifacts=build/fuzz/artifacts/$name
  [ -d "$seeds" ] || { echo "no seed corpus $seeds for $target" >&2; return 1; }
  mkdir -p "$scratch" "$artifacts"
  log=build/fuzz/$name.log
  if ! "$target" -runs=0 -timeout=10 -artifact_prefix="$artifacts/" \
    "$seeds" >"$log" 2>&1 ||
    ! "$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$scratch" "$seeds" >>"$log" 2>&1; then
    cat "$log"
    echo "$name: FAILED (input in $artifacts/)" >&2
    return 1
  fi
  echo "$name: $(ls "$seeds" | wc -l) seeds replayed, then" \
    "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log") runs"
}

echo "=== fuzz ==="
cmake --preset fuzz >/dev/null
timed "fuzz build" cmake --build --preset fuzz -j "$JOBS"
fuzz_all() {
  for target in build/fuzz/fuzz/*_fuzz; do
    fuzz_target "$target"
  done
}
timed "fuzz runs" fuzz_all

echo "=== windows (under Wine) ==="
cmake --preset windows >/dev/null
timed "windows build" cmake --build --preset windows -j "$JOBS"
# The Wine server is ended at the end only when this run started it: a
# server that was running already belongs to someone else's session. (Where
# the prefix is still to be made, wine-session.sh makes it and starts the
# server; otherwise this starts it, or finds it running.)
: "${ZORVANE_WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/wineprefix}"
export ZORVANE_WINEPREFIX
if [ ! -f "$ZORVANE_WINEPREFIX/system.reg" ] ||
  WINEPREFIX="$ZORVANE_WINEPREFIX" wineserver -p </dev/null >/dev/null 2>&1; then
  trap './scripts/wine-session.sh stop' EXIT
fi
./scripts/wine-session.sh start
# A test program that Wine failed to start is run once more (cmake/wine-run.sh);
# each such retry is listed here.
ZORVANE_WINE_RETRY_LOG="$PWD/build/windows/wine-retries.log"
export ZORVANE_WINE_RETRY_LOG
rm -f "$ZORVANE_WINE_RETRY_LOG"
# Wine programs share one server; two at a time keeps the machine
# responsive. Tests that start a service, or register the Core's, take one
# lock (tests/CMakeLists.txt), since Wine refuses to start a service while
# another one is starting.
timed "windows tests" ctest --preset windows -j 2
if [ -s "$ZORVANE_WINE_RETRY_LOG" ]; then
  echo "--- programs that Wine did not start, run again:"
  cat "$ZORVANE_WINE_RETRY_LOG"
fi

echo "=== MSI (under Wine) ==="
# The ZIP and the MSI (scripts/package.sh windows); then the MSI is
# installed, upgraded and removed by msiexec under Wine, in a prefix of its
# own copied from the session's, with its tables read back by msiinfo.
timed "Windows packages" ./scripts/package.sh windows
msi=$(ls build/windows/packages/zorvane-core-*-windows-x86_64.msi)
timed "MSI under Wine" ./tests/packaging/check_msi.sh "$msi"
