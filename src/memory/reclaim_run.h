// The heavy reclaim the suppression cycle starts when memory is short: per-process reclaim,
// page-out of idle app processes, a GC nudge, the activity manager's compaction and trim
// requests, and kernel compaction, each at most once per "回收冷却".
#pragma once

#include <cstdint>

#include "memory/meminfo.h"
#include "memory/memory_settings.h"
#include "memory/reclaim.h"

namespace tidyd::reclaim {

// The four steps' last runs (monotonic ns, 0 = never). They outlive settings reloads.
struct Stamps {
  long long compaction_request = 0;
  long long gc_nudge = 0;
  long long process_reclaim = 0;
  long long kernel_compaction = 0;
};
Stamps& stamps();  // the daemon's (memory thread only)

bool step_due(long long stamp, long long now_ns, int cooldown_s);

struct AgeFilter {
  int min_age_s = 0;
  bool pass_all = true;
  long clock_ticks = 0;  // <= 0: unknown
  long long uptime_s = 0;
  bool passes(int pid, int proc_fd) const;
};
AgeFilter make_age_filter(int min_age_s, const MemFigures& m);

struct PassFlags {
  bool collect_names = false;
  bool writes = false;
  bool page_out = false;
  bool gc_nudge = false;
};

// Walks every app process at oom_score_adj 100 or more outside the top-app group and the last
// warm-up; returns how many it acted on.
int app_pass(const PassFlags& flags, const AgeFilter& age, int proc_fd, NameList* names);

// MADV_PAGEOUT over the process's mappings.
void page_out(int pid);

// The activity manager's "compact" requests: the system, then each name in full with a trim.
void send_activity_commands(const NameList& names);

// Kernel compaction through the tunables the probe found writable.
void compact_memory();

// One reclaim run. `proc_fd` may be -1; `figures` may be null (read here). True when a step was
// logged.
bool reclaim_run(const OptimisationSettings& o, bool freeze_mode, int proc_fd, const MemFigures* figures);

}  // namespace tidyd::reclaim
