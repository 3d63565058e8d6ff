#!/bin/sh
# Installs what is needed, checks the format, builds everything and runs every test:
#   1. clang-format over the project's sources (nothing may drift);
#   2. the full build (core, windows, executable), warnings as errors, and all its tests;
#   3. the core and its tests again under AddressSanitizer and UBSan;
#   4. each libFuzzer target for a short, bounded time (scripts/fuzz.sh);
#   5. the Debian package: built (scripts/package.sh), checked by lintian, then
#      installed, used and removed in a fresh Debian 12 system
#      (scripts/check-package.sh, as root).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs="$(nproc 2>/dev/null || echo 2)"
export QT_QPA_PLATFORM=offscreen

git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run -Werror
echo "Format check passed"

# Both builds keep line tables alone (-g1): enough for every stack a failure
# or a sanitizer prints, and a third less time to compile than full debug
# information.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_BUILD_TESTS=ON -DKESTROW_CORE_ONLY=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DKESTROW_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# The window tests stay out of the sanitizer build: Qt's own allocations at
# exit fill LeakSanitizer's report with what is not ours.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROW_SANITIZE=ON -DKESTROW_CORE_ONLY=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DKESTROW_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
# The randomised test of the bundle invariants takes fewer rounds here, and
# the crash-point test leaves out the kills in roll-backs, and the tests run
# against each server run against s3rver alone (whose launcher injects the
# faults): the sanitized programs are slower, and the first pass ran all of
# them in full.
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 KESTROW_INVARIANT_ROUNDS=8 \
    KESTROW_CRASHPOINT_ROLLBACKS=0 \
    ctest --output-on-failure -j "$jobs" --timeout 600 -E '/rgw$')

# Any crash, sanitizer report or leak found here fails the run.
scripts/fuzz.sh 30

# Built from the same tree, with Debian's build flags; the clean system is
# made anew at each run.
start="$(date +%s)"
scripts/package.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# The check runs from a copy of the tree in a folder that only its owner may
# enter, as a clone in a home folder is: none of its steps may need to enter
# the tree as another user.
private="$(mktemp -d)"
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
git ls-files -z scripts tests/packaging | xargs -0 cp --parents -t "$private"
set -- dist/kestrow_*.deb
$SUDO "$private/scripts/check-package.sh" "$PWD/$1"
echo "The package step took $(($(date +%s) - start)) s"
