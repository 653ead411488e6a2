// Pushing a process's or an app's memory out: the per-process and per-cgroup reclaim files, the
// probe of which of them the kernel offers, and the accounting of what a reclaim run freed.
#pragma once

#include "memory/meminfo.h"

namespace tidyd::reclaim {

struct Capabilities {
  bool process_reclaim = false;   // /proc/PID/reclaim
  bool clear_refs = false;        // /proc/PID/clear_refs
  bool pid_cgroup = false;        // apps/uid_N/pid_M/memory.reclaim
  bool uid_cgroup = false;        // apps/uid_N/memory.reclaim
  bool shrink_file = false;       // memcg apps/uid_N/memory.force_shrink_file
  bool shrink_anon = false;       // memcg apps/uid_N/memory.force_shrink_anon
  bool compact_memory = false;    // writable /proc/sys/vm/compact_memory
  bool drop_caches = false;       // the two tunables of kernel compaction
  bool compact_unevictable = false;
};

// Probed once per process (the first call).
const Capabilities& capabilities();
// Test seam: fixed capabilities (nullptr: probe again on the next call).
void set_capabilities_for_test(const Capabilities* caps);

// Writes one text to a file opened write-only; false when the open or the write failed.
bool write_once(const char* host_path, const char* text, size_t len);

// "file\n" to the pid's reclaim file (relative to proc_fd when it is one).
bool reclaim_process_file(int pid, int proc_fd);
// "1G" to the pid's memory.reclaim in the apps tree, when the kernel has it.
bool reclaim_pid_cgroup(int uid, int pid);
// The uid's memory.reclaim and the memcg shrink files; true when any write took.
bool reclaim_uid_cgroup(int uid);

// Names collected by a pass for the activity manager's compaction requests.
struct NameList {
  static constexpr int kMax = 48;
  char names[kMax][258];
  int count = 0;
};

// The per-process actions for one pid at oom_score_adj 100 or more: its reclaim file, its
// cgroup files (the uid's once per pass: `uid_first` says this is the first pid of the uid),
// its clear-refs file, and its command line into `names`.
void reclaim_process(int pid, int uid, int proc_fd, bool writes, bool uid_first, NameList* names);

// What one reclaim run freed: MemAvailable growth of at least 1 MiB between steps.
class Accounting {
 public:
  explicit Accounting(const MemFigures& before) : last_(before) {}
  // Re-reads the figures; adds a growth of 1024 kB or more to the run and to "ram_freed_mb".
  int account_freed();
  int total_mib() const { return total_; }

 private:
  MemFigures last_;
  int total_ = 0;
};

// "运存压制<step> 释放 <MiB>MB" to the feature log.
void log_reclaim(int step, int freed_mib);

}  // namespace tidyd::reclaim
