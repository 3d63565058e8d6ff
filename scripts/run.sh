#!/bin/sh
# Installs what is needed, builds Kestrow and starts it. Arguments are passed
# on: `scripts/run.sh FILE...` sends those files and ends.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_CORE_ONLY=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kestrow
exec build/kestrow "$@"
