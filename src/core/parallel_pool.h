// The process-wide parallel pool: long-lived workers that serve one parallel loop at a time.
#pragma once

#include <functional>

namespace tidyd {

// Runs fn(0) .. fn(shares-1), share 0 on the caller, on at most 256 threads (the caller
// included; with more shares each thread runs every 256th). When the pool is busy (an enclosing
// loop holds it) the shares go to temporary threads; when even those cannot start, they run one
// after the other on the caller. Returns when every share has finished; a share that throws
// does not stop the others, and the first exception is rethrown on the caller at the end.
void parallel_for(int shares, const std::function<void(int)>& fn);

// True when no loop holds the pool now (callers size their splits by it).
bool parallel_pool_free();

// Number of online processors, determined once (8 when unknown). The test seam forces a value;
// 0 returns to the determined one.
int processor_count();
void set_processor_count_for_test(int n);

// Test seam: at most n more threads (workers or temporary) may start; -1 lifts the limit.
void set_thread_start_limit_for_test(int n);

}  // namespace tidyd
