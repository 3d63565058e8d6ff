#!/bin/sh
# Runs inside a fresh Debian system (scripts/check-package.sh puts it there):
# installs the package with apt, checks what a user meets, removes it and
# checks that nothing of it is left.
#   clean_system_check.sh DEB VERSION
set -eu
deb="$1"
version="$2"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
step() { echo "== $*"; }
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

step "apt install: the package and what it depends on, nothing else"
apt-get install -y -q "$deb" >/tmp/apt-install.log 2>&1 || {
    cat /tmp/apt-install.log
    fail "apt could not install the package"
}
dpkg -L kestrow >/tmp/package-files.txt

step "the programs find every library and plugin they load"
for program in /usr/bin/kestrow /usr/bin/kestrow-cli; do
    ! ldd "$program" | grep "not found" || fail "$program misses a library"
done
# Qt loads it at run time to draw the window's SVG icons: no linked library names it.
ls /usr/lib/*/qt6/plugins/iconengines/libqsvgicon.so >/dev/null || fail "the SVG icon engine is missing"
ls /usr/share/qt6/translations/qtbase_fr.qm >/dev/null || fail "the French of Qt's own dialogs is missing"

step "kestrow-cli --version, --help"
[ "$(kestrow-cli --version)" = "kestrow-cli $version" ] || fail "kestrow-cli --version: $(kestrow-cli --version)"
[ "$(kestrow-cli -V)" = "kestrow-cli $version" ] || fail "kestrow-cli -V"
kestrow-cli --help | grep -q "^Usage: kestrow-cli COMMAND" || fail "kestrow-cli --help"
kestrow-cli help receive | grep -q -- "--into DIR" || fail "kestrow-cli help receive"
[ "$(kestrow --version)" = "kestrow $version" ] || fail "kestrow --version: $(kestrow --version)"

step "kestrow, offscreen, to its window, then ended as by its Exit command"
session=/tmp/session
rm -rf "$session"
mkdir -p "$session/home" "$session/run"
chmod 700 "$session/run"
(
    export HOME="$session/home" XDG_RUNTIME_DIR="$session/run" QT_QPA_PLATFORM=offscreen
    kestrow >"$session/first.log" 2>&1 &
    pid=$!
    tries=0
    until [ -S "$session/run/kestrow-desktop.socket" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 300 ] || fail "kestrow never listened for a second start: $(cat "$session/first.log")"
        sleep 0.1
    done
    # A second start is answered only by a Kestrow whose window runs its events.
    timeout 30 kestrow || fail "the running kestrow did not answer a second start: $(cat "$session/first.log")"
    kill -TERM "$pid"
    code=0
    wait "$pid" || code=$?
    [ "$code" -eq 0 ] || fail "kestrow ended with $code on SIGTERM: $(cat "$session/first.log")"
    [ ! -e "$session/run/kestrow-desktop.socket" ] || fail "kestrow left its socket behind"
)
rm -rf "$session"

step "the checking tools: man-db, appstream, desktop-file-utils, xdg-utils"
apt-get install -y -q --no-install-recommends man-db appstream desktop-file-utils xdg-utils >/tmp/apt-tools.log 2>&1 || {
    cat /tmp/apt-tools.log
    fail "apt could not install the checking tools"
}

step "man -w kestrow-cli, man -w kestrow"
[ "$(man -w kestrow-cli)" = /usr/share/man/man1/kestrow-cli.1.gz ] || fail "man -w kestrow-cli: $(man -w kestrow-cli)"
[ "$(man -w kestrow)" = /usr/share/man/man1/kestrow.1.gz ] || fail "man -w kestrow"

step "completions where bash, zsh and fish look"
for file in /usr/share/bash-completion/completions/kestrow-cli /usr/share/zsh/vendor-completions/_kestrow-cli \
    /usr/share/fish/vendor_completions.d/kestrow-cli.fish; do
    [ -s "$file" ] || fail "no $file"
done
offered="$(bash -c '. /usr/share/bash-completion/completions/kestrow-cli
    COMP_WORDS=(kestrow-cli receive --); COMP_CWORD=2; _kestrow_cli; echo "${COMPREPLY[*]}"')"
[ "$offered" = "--once --watch --into --limit-rate --help" ] || fail "bash completes 'kestrow-cli receive --' with: $offered"

step "appstreamcli validate --no-net"
appstreamcli validate --no-net /usr/share/metainfo/com.vantrel.kestrow.metainfo.xml

step "desktop-file-validate"
# The service menu is KDE's own kind of entry (Type=Service), outside this standard.
desktop-file-validate /usr/share/applications/com.vantrel.kestrow.desktop

step "xdg-mime: Kestrow is nobody's default for folders and files"
for type in inode/directory application/octet-stream; do
    default="$(xdg-mime query default "$type" || true)"
    case "$default" in *kestrow*) fail "xdg-mime gives $default for $type" ;; esac
    echo "$type: ${default:-no default}"
done
! grep -i kestrow /usr/share/applications/mimeinfo.cache || fail "the desktop's file types name Kestrow"

step "apt purge: nothing of the package is left"
apt-get purge -y -q kestrow >/tmp/apt-purge.log 2>&1 || {
    cat /tmp/apt-purge.log
    fail "apt could not remove the package"
}
! dpkg-query -W -f='${Status}\n' kestrow 2>/dev/null | grep -q installed || fail "dpkg still lists kestrow"
while read -r path; do
    # A folder that other packages share stays, and so does the root ("/.").
    [ "$path" != /. ] || continue
    if [ -e "$path" ] && ! { [ -d "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; }; then
        fail "left behind: $path"
    fi
done </tmp/package-files.txt
left="$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path "$deb" \) -prune -o -iname '*kestrow*' -print)"
[ -z "$left" ] || fail "left behind: $left"
echo "The package installed, worked and left nothing behind"
