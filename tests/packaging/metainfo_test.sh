#!/bin/sh
# The AppStream file passes appstreamcli with nothing to say, names the
# desktop entry by its id, shows the README's pictures, and its newest release
# is the version that the build and the Debian changelog carry:
#   metainfo_test.sh METAINFO SOURCE_DIR VERSION
set -eu
metainfo="$1"
source="$2"
version="$3"
failed=0
fail() {
    echo "$*"
    failed=1
}

out="$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1)" || fail "appstreamcli refuses it: $out"
! printf '%s\n' "$out" | grep -E '^[EWIP]: ' || fail "appstreamcli has something to say"

id="$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")"
[ "$(basename "$metainfo")" = "$id.metainfo.xml" ] || fail "the file is not named for its id $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "no launchable $id.desktop"
[ -f "$source/resources/desktop/$id.desktop" ] || fail "no desktop entry named $id.desktop"

shown="$(sed -n 's:.*<image>.*/\([^/]*\)</image>.*:\1:p' "$metainfo" | sort)"
readme="$(grep -o 'resources/screenshots/[a-z-]*\.png' "$source/README.md" | sed 's:.*/::' | sort -u)"
[ "$shown" = "$readme" ] || fail "screenshots [$(echo $shown)] but the README shows [$(echo $readme)]"

newest="$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo" | head -n 1)"
[ "$newest" = "$version" ] || fail "newest release $newest, but the build says $version"
changelog="$(dpkg-parsechangelog -l "$source/packaging/debian/changelog" -S Version)"
[ "$changelog" = "$version" ] || fail "debian/changelog says $changelog, but the build says $version"

[ "$failed" -eq 0 ] && echo "The AppStream file is valid and agrees with the desktop entry, the README and the version"
exit "$failed"
