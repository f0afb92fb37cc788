#!/bin/sh
# Builds the packages:
#   linux    the Debian package, <build>/packages/zorvane-core_<v>_<arch>.deb
#            (target `deb`: builds the two programs, not the tests)
#   windows  the ZIP, build/windows/packages/zorvane-core-<v>-windows-x86_64.zip
# With no argument, both. JOBS sets the build parallelism (default 2).
# LINUX_BUILD_DIR names the Linux build directory (default build/linux); it
# is configured with the linux preset when it is not configured yet. For the
# ZIP the whole tree is built first, because cpack builds "all" before
# installing.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-2}"
LINUX_BUILD_DIR="${LINUX_BUILD_DIR:-build/linux}"

package_linux() {
  echo "=== Debian package (linux) ==="
  if [ ! -f "$LINUX_BUILD_DIR/CMakeCache.txt" ]; then
    cmake --preset linux -B "$LINUX_BUILD_DIR" >/dev/null
  fi
  cmake --build "$LINUX_BUILD_DIR" -j "$JOBS" --target deb
}

package_windows() {
  echo "=== ZIP (windows) ==="
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$JOBS"
  (cd build/windows && cpack -G ZIP)
}

if [ $# -eq 0 ]; then
  set -- linux windows
fi
for what in "$@"; do
  case "$what" in
    linux) package_linux ;;
    windows) package_windows ;;
    *) echo "usage: $0 [linux] [windows]" >&2; exit 2 ;;
  esac
done
