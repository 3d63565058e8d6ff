#!/bin/sh
# cmake --install puts kestrow-cli, its man page, its completions and its user
# service in the prefix, the service naming the installed program; systemd
# checks the unit when present.
#   install_test.sh BUILD_DIR WORK_DIR
set -eu
build="$1"
prefix="$2/prefix"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" --component cli >/dev/null
unit="$prefix/lib/systemd/user/kestrow-receive.service"
test -x "$prefix/bin/kestrow-cli"
grep -qx "ExecStart=$prefix/bin/kestrow-cli receive --watch" "$unit"
grep -qx "Restart=on-failure" "$unit"
grep -qx "RestartSec=60" "$unit"
grep -qx "Documentation=man:kestrow-cli(1)" "$unit"
# Where each shell and man look for them.
test -f "$prefix/share/bash-completion/completions/kestrow-cli"
test -f "$prefix/share/zsh/vendor-completions/_kestrow-cli"
test -f "$prefix/share/fish/vendor_completions.d/kestrow-cli.fish"
page="$(MANPATH="$prefix/share/man" man -w kestrow-cli)"
test "$page" = "$prefix/share/man/man1/kestrow-cli.1.gz"
gzip -t "$page"
if command -v systemd-analyze >/dev/null 2>&1; then
    runtime="$2/runtime"
    mkdir -p "$runtime"
    chmod 700 "$runtime"
    # The unit's Documentation= is looked up with man.
    MANPATH="$prefix/share/man" XDG_RUNTIME_DIR="$runtime" systemd-analyze --user verify "$unit"
else
    echo "systemd-analyze is not installed: the unit's syntax was not checked"
fi
rm -rf "$prefix"
echo "installed and checked: $unit"
