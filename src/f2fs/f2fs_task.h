// The dirty-segment cleaning task ("f2fs"): urgent garbage collection of the data partition
// until its dirty counts reach the configured thresholds, then everything put back.
#pragma once

namespace tidyd {

// 0 done or nothing to do, 1 failed (or stopped before the thresholds), 2 timed out.
int run_f2fs_task();

// Test seam: how long the wait may last in nanoseconds (0 restores 300 s).
void f2fs_set_wait_limit_for_test(long long ns);

}  // namespace tidyd
