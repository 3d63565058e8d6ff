#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer and
# UBSan, then runs each one for SECONDS (default 45):
#   scripts/fuzz.sh [SECONDS]
# Any crash, sanitizer report, leak or property failure stops the run with a
# non-zero status; the input that caused it is kept as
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
while read -r target; do
    [ -n "$target" ] || continue
    mkdir -p "build-fuzz/corpus/$target"
    echo "Fuzzing $target for ${seconds} s"
    build-fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" 2>"build-fuzz/$target.log" || {
        tail -n 60 "build-fuzz/$target.log"
        echo "fuzz_$target failed; its input is in build-fuzz/artifacts/" >&2
        exit 1
    }
    grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/$target.log" || true
done <build-fuzz/fuzz-targets.txt
echo "Every fuzz target ran ${seconds} s without a finding"
