#!/bin/sh
# The completions that the build writes for kestrow-cli offer, in bash, zsh
# and fish, its commands, each command's options, folders for --into, files
# for send and share, and for send --to and devices --remove the computers
# that this computer last read in the registry (a file of its state folder):
#   completion_test.sh COMPLETIONS_DIR
set -eu
completions="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p "in box" inbound
touch report.pdf "my notes.txt"
HOME="$work/home"
export HOME
mkdir -p "$HOME/.local/state/kestrow"
printf 'BRAVO\nCHARLIE\nbravo-2\n' >"$HOME/.local/state/kestrow/computers"
failed=0

# Sorted, one a line, the way each shell's answer is compared.
expect() {
    shell="$1" line="$2" expected="$3" got="$4"
    expected="$(printf '%s\n' $expected | sort)"
    got="$(printf '%s\n' "$got" | sed '/^$/d' | sort -u)"
    if [ "$got" != "$expected" ]; then
        echo "$shell, '$line': expected [$(echo $expected)] but got [$(echo $got)]"
        failed=1
    fi
}

bash_offers() {
    COMPLETION="$completions/bash/kestrow-cli" LINE="$1" bash -c '
        . "$COMPLETION"
        read -r -a COMP_WORDS <<<"$LINE"
        [[ $LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _kestrow_cli
        printf "%s\n" "${COMPREPLY[@]}"'
}
zsh_offers() {
    timeout 30 zsh -f "$here/zsh_complete.zsh" "$completions/zsh" "$1"
}
fish_offers() {
    fish -c "source '$completions/fish/kestrow-cli.fish'; complete -C '$1'" | cut -f1
}

# What each line offers in every shell: the names alone (a folder's "/" and
# zsh's quoting dropped), blanks in them written "_".
check() {
    line="$1" expected="$2"
    expect bash "$line" "$expected" "$(bash_offers "$line" | sed 's:/$::; s/ /_/g')"
    expect zsh "$line" "$expected" "$(zsh_offers "$line" | sed 's:/$::; s/\\ /_/g')"
    expect fish "$line" "$expected" "$(fish_offers "$line" | sed 's:/$::; s/ /_/g')"
}

check "kestrow-cli " "send receive status devices config history share shares drop drops help"
check "kestrow-cli -" "-h --help -V --version"
check "kestrow-cli re" "receive"
check "kestrow-cli receive --" "--once --watch --into --limit-rate --help"
check "kestrow-cli config --se" "--secret-key-stdin"
check "kestrow-cli devices --" "--remove --yes --json --help"
check "kestrow-cli help s" "send status share shares"
check "kestrow-cli send re" "report.pdf"
check "kestrow-cli send my" "my_notes.txt"
check "kestrow-cli share re" "report.pdf"
check "kestrow-cli share --p" "--plain"
check "kestrow-cli share --st" "--stop"
check "kestrow-cli share --for " "1h 1d 7d"
check "kestrow-cli drop --for " "10m 1h 1d"
check "kestrow-cli receive --into in" "in_box inbound"
check "kestrow-cli send --to " "BRAVO CHARLIE bravo-2 all"
check "kestrow-cli send --to C" "CHARLIE"
check "kestrow-cli devices --remove " "BRAVO CHARLIE bravo-2"
# Free text: nothing is offered, not even files.
check "kestrow-cli config --bucket " ""
# bash reads "--into=in" as three words.
expect bash "kestrow-cli receive --into=in" "in_box inbound" "$(bash_offers "kestrow-cli receive --into = in" | tr ' ' _)"

[ "$failed" -eq 0 ] && echo "bash, zsh and fish offer what kestrow-cli takes"
exit "$failed"
