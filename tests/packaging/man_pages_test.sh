#!/bin/sh
# The man pages render without a warning and list every command and option
# that the programs' --help shows:
#   man_pages_test.sh MAN_DIR KESTROW_CLI [KESTROW]
set -eu
man_dir="$1"
cli="$2"
desktop="${3:-}"
failed=0

# What man writes of a page, as plain text one page wide.
rendered() {
    MANWIDTH=200 LC_ALL=C man -E ascii -l "$1" | col -b
}
# lintian's own check of a page: no groff warning at all.
warnings() {
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null
}
# The options of a --help text: "  -h, --help  ..." gives -h and --help.
options_of() {
    sed -n 's/^  \(-[A-Za-z], \)\{0,1\}\(--[a-z-]*\).*/\1 \2/p' | tr -d ',' | tr ' ' '\n' | sed '/^$/d'
}
expect_in() {
    page="$1" word="$2" text="$3"
    if ! printf '%s\n' "$text" | grep -q -e "$word"; then
        echo "$page does not mention $word"
        failed=1
    fi
}

pages="$man_dir/kestrow-cli.1.gz"
[ -z "$desktop" ] || pages="$pages $man_dir/kestrow.1.gz"
for page in $pages; do
    gzip -t "$page"
    out="$(warnings "$page")"
    if [ -n "$out" ]; then
        echo "$page: $out"
        failed=1
    fi
done

text="$(rendered "$man_dir/kestrow-cli.1.gz")"
commands="$("$cli" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z]\{1,\}\) .*/\1/p')"
[ -n "$commands" ] || { echo "no command in kestrow-cli --help"; exit 1; }
for command in $commands; do
    expect_in kestrow-cli.1 "^   $command\$" "$text"
    for option in $("$cli" help "$command" | options_of); do
        expect_in kestrow-cli.1 "^       .*$option" "$text"
    done
done
for option in $("$cli" --help | options_of); do
    expect_in kestrow-cli.1 "$option" "$text"
done
for code in $("$cli" --help | sed -n '/^Exit codes:/,$s/^  \([0-9]\)  .*/\1/p'); do
    expect_in kestrow-cli.1 "^       $code\$" "$text"
done

if [ -n "$desktop" ]; then
    text="$(rendered "$man_dir/kestrow.1.gz")"
    for option in $("$desktop" --help | options_of); do
        expect_in kestrow.1 "^       .*$option" "$text"
    done
fi

[ "$failed" -eq 0 ] && echo "The man pages render cleanly and list every command and option"
exit "$failed"
