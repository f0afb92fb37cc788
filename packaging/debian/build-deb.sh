#!/bin/sh
# Builds the Debian package zorvane-core from the two built programs.
#
#   build-deb.sh VERSION CORE CTL OUTDIR
#
# VERSION must be the version of the newest entry of packaging/debian/
# changelog. The package, OUTDIR/zorvane-core_VERSION_ARCH.deb, holds:
#   /usr/lib/zorvane-core/zorvane-core   the pristine Core, which postinst
#                                        copies into /var/lib/zorvane-core
#   /usr/sbin/zorvane-ctl
#   /lib/systemd/system/ZorvaneCore.service
#   /usr/share/man/man8/zorvane-core.8.gz, zorvane-ctl.8.gz
#   /usr/share/doc/zorvane-core/copyright, changelog.gz
# with the maintainer scripts postinst, prerm and postrm.
set -eu

[ $# -eq 4 ] || {
  echo "usage: $0 VERSION CORE CTL OUTDIR" >&2
  exit 2
}
version=$1
core=$2
ctl=$3
out=$4
src=$(cd "$(dirname "$0")" && pwd -P)
pkg=zorvane-core

changelog_version=$(dpkg-parsechangelog -l "$src/changelog" -S Version)
if [ "$changelog_version" != "$version" ]; then
  echo "build-deb.sh: the project's version is $version, the newest entry of" \
    "$src/changelog is $changelog_version; add an entry for $version" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
work=$out/deb-work
root=$work/root
rm -rf "$work"
mkdir -p "$root/DEBIAN"
umask 022

# Programs, without their debug info (what dh_strip leaves).
install -d "$root/usr/lib/$pkg" "$root/usr/sbin"
install -m 0755 "$core" "$root/usr/lib/$pkg/zorvane-core"
install -m 0755 "$ctl" "$root/usr/sbin/zorvane-ctl"
for program in "$root/usr/lib/$pkg/zorvane-core" "$root/usr/sbin/zorvane-ctl"; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$program"
done

install -d "$root/lib/systemd/system"
install -m 0644 "$src/ZorvaneCore.service" "$root/lib/systemd/system/ZorvaneCore.service"

install -d "$root/usr/share/man/man8"
for page in zorvane-core.8 zorvane-ctl.8; do
  gzip -9n <"$src/$page" >"$root/usr/share/man/man8/$page.gz"
  chmod 0644 "$root/usr/share/man/man8/$page.gz"
done

install -d "$root/usr/share/doc/$pkg"
install -m 0644 "$src/copyright" "$root/usr/share/doc/$pkg/copyright"
gzip -9n <"$src/changelog" >"$root/usr/share/doc/$pkg/changelog.gz"
chmod 0644 "$root/usr/share/doc/$pkg/changelog.gz"

# Depends: the shared libraries the programs link, as dpkg-shlibdeps finds
# them, and init-system-helpers for deb-systemd-helper and -invoke.
mkdir -p "$work/debian"
: >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "$root/usr/lib/$pkg/zorvane-core" \
  "$root/usr/sbin/zorvane-ctl" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || {
  echo "build-deb.sh: dpkg-shlibdeps found no dependencies" >&2
  exit 1
}
# The Core loads libcrypto when it first checks a hash (dlopen), which
# dpkg-shlibdeps cannot see: the package that ships it is added by name.
crypto=$(dpkg-query -S '*/libcrypto.so.3' 2>/dev/null | sed -n '1s/:.*//p')
[ -n "$crypto" ] || {
  echo "build-deb.sh: no installed package ships libcrypto.so.3" >&2
  exit 1
}
depends="$shlibs, $crypto, init-system-helpers (>= 1.54~)"

for script in postinst prerm postrm; do
  install -m 0755 "$src/$script" "$root/DEBIAN/$script"
done

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: Zorvane Core team
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: Zorvane Core: supervisor service for Commands
 Zorvane Core runs as the systemd service ZorvaneCore and keeps one
 program, the Command, running: it restarts it after a crash, checks
 that it answers, installs new Command binaries with a rollback and
 updates itself. zorvane-ctl tells what the Core is doing and sends it
 requests.
 .
 The Core runs from its base directory /var/lib/zorvane-core, where it
 keeps its state, its log and the Command's executable.
CONTROL

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
  LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$out/${pkg}_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
rm -rf "$work"
echo "$deb"
