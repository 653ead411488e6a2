// One cleaning session on a bound node: the kernel pushed into urgent collection, the wait for
// the counts, and every change undone.
#pragma once

#include <string>
#include <vector>

#include "core/fd.h"
#include "f2fs/f2fs_device.h"
#include "f2fs/f2fs_tunables.h"

namespace tidyd {

struct F2fsTargets {
  uint64_t blocks = 0;    // done at or below
  uint64_t segments = 0;  // ... and at or below
  int mode = 1;           // 1: drive range collection when the kernel stalls
};

enum class WaitEnd { Complete, TimedOut, Stopped };

struct SessionResult {
  WaitEnd end = WaitEnd::Complete;
  F2fsCounts final;
  std::vector<std::string> not_restored;  // tunables that did not take their old value back
};

struct CountHandles {
  Fd blocks;
  Fd segments;
};

// Prepares, waits and restores. The kernel changes are undone however the wait ends, also when
// an exception leaves the session.
SessionResult run_session(F2fsDevice& dev, TunableTable& tunables, const F2fsNode& node, CountHandles counts,
                          F2fsCounts initial, const F2fsTargets& targets);

bool below_targets(const F2fsCounts& c, const F2fsTargets& t);

// Whether the process is stopping (SIGTERM seen).
bool daemon_exiting();

// The wait limit (300 s unless a test changed it).
long long f2fs_wait_limit_ns();

}  // namespace tidyd
