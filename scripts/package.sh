#!/bin/sh
# Builds a Debian package of the current tree into dist/ and prints its path
# on its last line:
#   scripts/package.sh && sudo apt install ./dist/kestrow_*.deb
# The working tree as it stands (tracked files and new files that git does not
# ignore) is copied into build-package/ and built there by dpkg-buildpackage,
# with packaging/debian/ as its debian/ folder; the tree itself is left alone.
# Installs what the build needs from Debian first.
set -eu
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
install_packages() {
    echo "Installing: $*"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
missing=""
for p in dpkg-dev debhelper git; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# shellcheck disable=SC2086
[ -z "$missing" ] || install_packages $missing
# The build dependencies, as debian/control names them, without versions.
unmet="$(dpkg-checkbuilddeps packaging/debian/control 2>&1 | sed -n 's/.*Unmet build dependencies: //p' |
    sed 's/([^)]*)//g; s/ *| *[^ ]*//g')"
# shellcheck disable=SC2086
[ -z "$unmet" ] || install_packages $unmet

# One version, said in three places: the build, the Debian changelog and the
# AppStream releases (tests/packaging checks the last one).
version="$(sed -n 's/^project(kestrow VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
changelog="$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)"
if [ "$version" != "$changelog" ]; then
    echo "CMakeLists.txt says $version but packaging/debian/changelog says $changelog: add a changelog entry" >&2
    exit 1
fi

stage="build-package/kestrow-$version"
rm -rf build-package
mkdir -p "$stage"
git ls-files -z -c -o --exclude-standard |
    xargs -0 sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then printf "%s\0" "$f"; fi; done' sh |
    tar --null -T - -cf - | tar -xf - -C "$stage"
cp -R packaging/debian "$stage/debian"

jobs="$(nproc 2>/dev/null || echo 2)"
echo "Building the package (log: build-package/build.log)"
if ! (cd "$stage" && DEB_BUILD_OPTIONS="parallel=$jobs noautodbgsym" dpkg-buildpackage -b -us -uc) \
    >build-package/build.log 2>&1; then
    tail -n 40 build-package/build.log >&2
    echo "dpkg-buildpackage failed; the whole log is build-package/build.log" >&2
    exit 1
fi

mkdir -p dist
rm -f dist/kestrow_*.deb
mv build-package/kestrow_"$version"_*.deb dist/
ls dist/kestrow_"$version"_*.deb
