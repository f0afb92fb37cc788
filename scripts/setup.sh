#!/bin/sh
# Installs what the builds and the tests need, from Debian's packages only;
# with --demo only what the Linux programs need to build and run.
set -eu
PACKAGES="cmake ninja-build g++ zlib1g-dev libssl-dev"
if [ "${1:-}" != --demo ]; then
  PACKAGES="$PACKAGES clang libclang-rt-14-dev clang-format-14
    mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
    wine wine64 libgtest-dev libgmock-dev googletest nlohmann-json3-dev
    dpkg-dev debhelper lintian pkg-config python3 python3-venv
    wixl msitools openssl ansible-core prometheus-node-exporter"
fi
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
