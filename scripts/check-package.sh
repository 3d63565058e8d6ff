#!/bin/sh
# Checks a package built by scripts/package.sh as Debian and a user meet it:
#   scripts/check-package.sh [DEB]        (default: the one in dist/)
#   1. lintian: no error, and no warning that packaging/debian/kestrow.lintian-overrides
#      does not override with its reason;
#   2. a fresh Debian 12 system made by mmdebstrap from the Debian mirror this
#      machine uses (nothing kept from an earlier run), the package installed
#      there by apt with what it depends on and nothing else;
#   3. there, tests/packaging/clean_system_check.sh: kestrow-cli --version and
#      --help, Kestrow offscreen to its window and ended by SIGTERM, then with
#      the checking tools installed the man pages, the completions,
#      appstreamcli validate, desktop-file-validate and xdg-mime;
#   4. the package purged there, and nothing of it left.
# Needs root: mmdebstrap makes the system in its root mode.
set -eu
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
    deb="$1"
else
    set -- dist/kestrow_*.deb
    [ $# -eq 1 ] && [ -f "$1" ] || {
        echo "No single dist/kestrow_*.deb: run scripts/package.sh first, or name the package" >&2
        exit 1
    }
    deb="$1"
fi
version="$(dpkg-deb -f "$deb" Version)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$deb" "$work/kestrow.deb"
cp tests/packaging/clean_system_check.sh "$work/"
chmod 644 "$work/kestrow.deb"

echo "== lintian $(dpkg-deb -f "$deb" Package) $version"
# lintian refuses nothing as root but prefers not to be: it reads the package
# as an unprivileged user when it can.
as_user=""
[ "$(id -u)" -ne 0 ] || as_user="runuser -u nobody --"
# It runs from the package's own folder: the tree may be a clone in a folder
# that the unprivileged user cannot enter (a home folder is 0700).
(cd "$work" && $as_user lintian --fail-on error,warning --display-info --pedantic --show-overrides kestrow.deb) |
    grep -v '^N: *$' || true
(cd "$work" && $as_user lintian --fail-on error,warning kestrow.deb >/dev/null)

# The Debian sources of this machine (deb.debian.org, a mirror or a proxy in
# front of one), each file pasted into the new system's sources.
mirrors=""
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && grep -q '^[^#]*debian' "$file" && mirrors="$mirrors $file"
done
[ -n "$mirrors" ] || {
    echo "No Debian source in /etc/apt/sources.list*" >&2
    exit 1
}

echo "== a fresh Debian 12 system (mmdebstrap --variant=apt), the package in it"
start="$(date +%s)"
# shellcheck disable=SC2086
mmdebstrap --quiet --variant=apt --mode=root --format=null \
    --customize-hook="copy-in $work/kestrow.deb $work/clean_system_check.sh /tmp" \
    --customize-hook='chroot "$1" sh /tmp/clean_system_check.sh /tmp/kestrow.deb '"$version" \
    bookworm /dev/null $mirrors
echo "The clean system's check took $(($(date +%s) - start)) s"
