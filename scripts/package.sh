#!/bin/sh
# Builds the packages:
#   linux    the Debian package, <build>/packages/zorvane-core_<v>_<arch>.deb,
#            with `dpkg-buildpackage -b -us -uc` from debian/ (debhelper),
#            on a copy of the sources in <build>/debian-build so the tree
#            itself is left as it is. The .changes and .buildinfo are kept
#            beside the package, for lintian.
#   windows  the ZIP, build/windows/packages/zorvane-core-<v>-windows-x86_64.zip,
#            and the MSI made by wixl from the ZIP's files,
#            build/windows/packages/zorvane-core-<v>-windows-x86_64.msi
#            (packaging/windows/zorvane-core.wxs; checked under Wine by
#            tests/packaging/check_msi.sh)
# With no argument, both. JOBS sets the build parallelism (default 2).
# LINUX_BUILD_DIR names the directory the Debian package is built in
# (default build/linux). For the ZIP the whole tree is built first, because
# cpack builds "all" before installing.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-2}"
LINUX_BUILD_DIR="${LINUX_BUILD_DIR:-build/linux}"

package_linux() {
  echo "=== Debian package (linux) ==="
  version=$(sed -n 's/^project(ZorvaneCore VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
  if [ "$changelog_version" != "$version" ]; then
    echo "package.sh: the project's version is $version, the newest entry of" \
      "debian/changelog is $changelog_version; add an entry for $version" >&2
    exit 1
  fi
  mkdir -p "$LINUX_BUILD_DIR"
  work=$(cd "$LINUX_BUILD_DIR" && pwd -P)/debian-build
  source=$work/zorvane-core-$version
  rm -rf "$work"
  mkdir -p "$source"
  # The sources without build trees and version control.
  tar --exclude=./build --exclude=./.git --exclude=./debian/build -cf - . |
    tar -xf - -C "$source"
  (cd "$source" && DEB_BUILD_OPTIONS="parallel=$JOBS ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc)
  mkdir -p "$LINUX_BUILD_DIR/packages"
  arch=$(dpkg --print-architecture)
  for file in "zorvane-core_${version}_$arch.deb" \
    "zorvane-core_${version}_$arch.changes" \
    "zorvane-core_${version}_$arch.buildinfo"; do
    cp "$work/$file" "$LINUX_BUILD_DIR/packages/$file"
  done
  rm -rf "$source"
  echo "$LINUX_BUILD_DIR/packages/zorvane-core_${version}_$arch.deb"
}

package_windows() {
  echo "=== ZIP (windows) ==="
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$JOBS"
  (cd build/windows && cpack -G ZIP)
  echo "=== MSI (windows) ==="
  # The version resource's version: the project's.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
  name=zorvane-core-$version-windows-x86_64
  stage=build/windows/msi-stage
  rm -rf "$stage"
  mkdir -p "$stage"
  # The MSI installs what the ZIP holds, byte for byte.
  python3 -m zipfile -e "build/windows/packages/$name.zip" "$stage"
  (cd "$stage" && wixl -a x64 -D Version="$version" \
    -o "../packages/$name.msi" ../../../packaging/windows/zorvane-core.wxs)
  echo "build/windows/packages/$name.msi"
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
