#!/usr/bin/env bash
# Freezer figures on the real kernel: thaw latency over 200 foreground switches among 10 frozen
# test apps (against the kernel's own cgroup.freeze thaw), and the CPU time of one sweep that
# freezes 50 test apps of 4 processes (against bare pid writes). Needs root and a cgroup2 mount;
# works in a cgroup subtree and a scratch device of its own and removes both.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
SWITCHES=${MEMORY_THAW_SWITCHES:-200}

source "$BENCH_DIR/lib/driver.bash"
TOOLS=$BUILD/memory-bench
mkdir -p "$TOOLS"
build_driver "$TOOLS/memory_thaw_driver" "$BENCH_DIR/memory_thaw_driver.cpp" memory core platform
"$TOOLS/memory_thaw_driver" "$SWITCHES"
