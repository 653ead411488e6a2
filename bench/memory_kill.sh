#!/usr/bin/env bash
# Kill-mode and warm-up figures on the real kernel (see memory_kill_driver.cpp): 50 secondary app
# processes killed by the candidate scan against pkill -9, and one warm-up of 32 MiB of mapped
# libraries against cat of the same files. Needs root and a cgroup2 mount; works in a cgroup
# subtree and a scratch device of its own and removes both.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
source "$BENCH_DIR/lib/driver.bash"
TOOLS=$BUILD/memory-bench
mkdir -p "$TOOLS"
build_driver "$TOOLS/memory_kill_driver" "$BENCH_DIR/memory_kill_driver.cpp" memory core platform
"$TOOLS/memory_kill_driver" "${MEMORY_KILL_PROCESSES:-50}"
