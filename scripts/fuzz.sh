#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UBSan, then runs each one for SECONDS (default 45), as many at once as there
# are cores:
#   scripts/fuzz.sh [SECONDS]
# Any crash, sanitizer report, leak or property failure ends the run with a
# non-zero status once the targets running beside it are done; the input that caused it is kept as
# build-fuzz/artifacts/<target>-crash-* and can be replayed with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/artifacts/<target>-crash-...
# Inputs found along the way go to build-fuzz/corpus/<target>/, beside the
# seeds kept in fuzz/corpus/<target>/, so a later run starts from them.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-45}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKESTROW_FUZZ=ON -DKESTROW_CORE_ONLY=ON -DKESTROW_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target kestrow_fuzzers

# The suppression names a function, so reports must be symbolized.
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
export ASAN_OPTIONS="detect_leaks=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:external_symbolizer_path=$symbolizer:suppressions=$(pwd)/fuzz/ubsan.supp"
mkdir -p build-fuzz/artifacts

# One target's run; its log is build-fuzz/<target>.log.
fuzz_one() {
    mkdir -p "build-fuzz/corpus/$1"
    build-fuzz/fuzz/"fuzz_$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$1-" \
        "build-fuzz/corpus/$1" "fuzz/corpus/$1" 2>"build-fuzz/$1.log"
}

# Each target is single-threaded, so as many run at once as there are cores:
# the run takes SECONDS per batch of targets, and each target still gets
# SECONDS of a core of its own.
jobs="$(nproc 2>/dev/null || echo 1)"
failed=""
set --
for target in $(cat build-fuzz/fuzz-targets.txt); do
    echo "Fuzzing $target for ${seconds} s"
    fuzz_one "$target" &
    set -- "$@" "$!:$target"
    if [ $# -ge "$jobs" ]; then
        for run in "$@"; do
            wait "${run%%:*}" || failed="$failed ${run#*:}"
        done
        set --
    fi
done
for run in "$@"; do
    wait "${run%%:*}" || failed="$failed ${run#*:}"
done
for target in $(cat build-fuzz/fuzz-targets.txt); do
    case " $failed " in
    *" $target "*)
        tail -n 60 "build-fuzz/$target.log"
        echo "fuzz_$target failed; its input is in build-fuzz/artifacts/" >&2
        ;;
    *) grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/$target.log" | sed "s/^/$target: /" || true ;;
    esac
done
[ -z "$failed" ] || exit 1
echo "Every fuzz target ran ${seconds} s without a finding"
