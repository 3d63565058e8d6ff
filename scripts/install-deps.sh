#!/bin/sh
# Installs every Debian package and the pinned npm test server that the
# build and the tests need (the second test S3 server is Ceph's RADOS
# Gateway, radosgw with one monitor and one OSD; the pages of the bucket are
# tested in headless Chromium through selenium, with a font for Japanese
# names). Safe to run again: apt and
# npm skip what is there.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="build-essential cmake ninja-build pkg-config git \
  qt6-base-dev qt6-svg-dev qt6-image-formats-plugins qt6-translations-l10n libgl-dev \
  libcurl4-openssl-dev libssl-dev zlib1g-dev libminizip-dev libdeflate-dev libisal-dev \
  rapidjson-dev libarchive-dev libarchive-tools libgtest-dev libgmock-dev \
  libsodium-dev libsecret-1-dev libzxcvbn-dev gnome-keyring libqrencode-dev zbar-tools \
  clang-14 llvm-14 libclang-rt-14-dev libfuzzer-14-dev clang-format-14 \
  python3 zip unzip 7zip golang-go curl stunnel4 gcab xvfb xauth time dbus-daemon desktop-file-utils \
  strace dpkg-dev debhelper scdoc man-db zsh fish appstream lintian mmdebstrap \
  radosgw ceph-mon ceph-osd awscli rclone \
  chromium chromium-driver python3-selenium fonts-noto-cjk"
# The machine may carry its own Node.js; take Debian's only when there is none.
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs npm"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "Installing:$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# Test S3 server, pinned by tests/package-lock.json.
if [ ! -x tests/node_modules/.bin/s3rver ]; then
    (cd tests && npm ci --no-audit --no-fund --loglevel=error)
fi
