#!/usr/bin/env bash
# Kill-mode and warm-up figures on the real kernel (see memory_kill_driver.cpp): 50 secondary app
# processes killed by the candidate scan against pkill -9, and one warm-up of 32 MiB of mapped
# libraries against cat of the same files. Needs root and a cgroup2 mount; works in a cgroup
# subtree and a scratch device of its own and removes both.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
if [[ ! -f $BUILD/libtidyd_memory.a ]]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDYD_TESTS=OFF >/dev/null
  ninja -C "$BUILD" tidyd_memory >/dev/null
fi
TOOLS=$BUILD/memory-bench
mkdir -p "$TOOLS"
c++ -O2 -std=c++20 -Wall -I"$REPO/src" -o "$TOOLS/memory_kill_driver" "$BENCH_DIR/memory_kill_driver.cpp" \
  "$BUILD/libtidyd_memory.a" "$BUILD/libtidyd_core.a" "$BUILD/libtidyd_platform.a" -lpthread -ldl
"$TOOLS/memory_kill_driver" "${MEMORY_KILL_PROCESSES:-50}"
