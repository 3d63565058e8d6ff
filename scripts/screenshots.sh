#!/bin/sh
# Draws the README's pictures of the main window, the settings (also as a
# first start opens them), a send in progress, the drop target, the
# information box with the recent transfers and the shares, and the share
# window with its QR code, offscreen on a laptop's screen of 1280 by 720,
# into resources/screenshots/:
#   scripts/screenshots.sh
# The windows run in a throw-away home: no settings of yours are read or written.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_CORE_ONLY=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kestrow_screenshots
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p resources/screenshots "$home/run"
chmod 700 "$home/run"
env -u APPDATA HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
    COMPUTERNAME=LAPTOP QT_QPA_PLATFORM="offscreen:configfile=$PWD/resources/artwork/laptop-screen.json" \
    build/resources/kestrow_screenshots resources/screenshots
