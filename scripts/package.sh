#!/bin/sh
# Builds the packages:
#   linux    the Debian package, build/linux/packages/zorvane-core_<v>_<arch>.deb
#   windows  the ZIP, build/windows/packages/zorvane-core-<v>-windows-x86_64.zip
# With no argument, both. JOBS sets the build parallelism (default 2); the
# whole tree is built first, because cpack builds "all" before installing.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-2}"

package_linux() {
  echo "=== Debian package (linux) ==="
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j "$JOBS"
  (cd build/linux && cpack -G DEB)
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
