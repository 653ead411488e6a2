// Freezes background apps by moving their processes into one cgroup of the daemon's own that stays
// frozen for the daemon's life, and thaws them by moving them back into their app cgroups. Keeps
// the tables of what it froze, watches the cgroup directories of frozen apps so that their new
// processes are frozen too, queues short delayed re-checks and applies the freeze policy: an app
// is frozen only when it is in the background, not protected, and all its processes sit at an
// oom_score_adj of 201 or more. Freezing happens only while g_freeze_mode is set.
//
// After a SIGKILL the group still holds the old instance's processes: adopt_previous_run takes
// them over (or moves them back) when freeze mode starts, and release_leftovers moves every one
// of them back when the daemon or the memory thread starts outside freeze mode. thaw_all also empties the
// group itself, so no process stays frozen that the tables do not know.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "memory/foreground_tracker.h"

namespace tidyd {

class Freezer {
 public:
  enum Kind { kNone = 0, kUnified = 1, kLegacy = 2 };
  static constexpr size_t kPidCap = 256;
  static constexpr size_t kUidCap = 64;
  static constexpr size_t kQueueCap = 8;
  static constexpr int kFreezeFloor = 201;  // the least oom_score_adj of a freezable process

  // The daemon's one freezer (the platform callback thread reaches it through here).
  static Freezer& instance();
  Freezer() = default;
  ~Freezer();
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;

  // Names never frozen (the exclusion list of the suppression settings); callable from any thread.
  using NameFilter = bool (*)(std::string_view name);
  void set_exclusion_filter(NameFilter f) { exclusion_.store(f); }
  bool is_excluded_name(std::string_view name) const;

  // Finds and prepares the freezer group once; false when none is usable.
  bool discover();
  Kind kind();
  std::string group_dir();

  bool freeze_pids(int uid, const int* pids, size_t count, const foreground::TopAppPids* top);
  bool freeze_check(int uid, bool force, int proc_fd, const foreground::TopAppPids* top,
                    long long first_request_ns);
  void thaw_uid(int uid, int hint_pid, int proc_fd);
  void thaw_pid(int pid);
  // Every frozen uid and recorded pid, and whatever else sits in the group.
  void thaw_all();
  bool is_frozen(int uid);
  size_t frozen_uids(int* out, size_t cap);
  size_t frozen_pids_of_uid(int uid, int* out, size_t cap);
  // Every recorded pid (per-process reclaim of frozen apps).
  size_t frozen_pids(int* out, size_t cap);
  void revalidate(int proc_fd, const int* skip_uids, size_t skip_count);
  // Freezes every eligible background app; returns how many uids it froze.
  int sweep(int proc_fd);
  // Takes over what an earlier instance left in the freezer groups (start of freeze mode).
  void adopt_previous_run();
  // Moves every process out of the current and the earlier groups, creating none of them (start
  // of the daemon or of the memory thread outside freeze mode).
  void release_leftovers();

  // The shared inotify descriptor over the frozen apps' cgroup directories (-1 before the first
  // freeze). The memory thread polls it and calls on_uid_dir_events when it is readable.
  int inotify_fd();
  void on_uid_dir_events();

  // Delayed re-checks (own lock). Times are monotonic nanoseconds.
  void schedule_check(int uid, long long delay_ms, long long first_request_ns = 0);
  void cancel_check(int uid);
  void run_due_checks();
  // Milliseconds to the earliest due check (0: one is due, -1: none queued).
  long long ms_until_next_check();

  // The platform callback's hand-over slot (0 when empty); the memory thread empties it.
  std::atomic<int> pending_check{0};
  // Runs the pending-check slot and then the due checks (the memory thread's wake-up in freeze
  // mode).
  void run_pending_check(int proc_fd);

  // Test seam: a clean slate (thaws nothing; the test's fixture removes its own groups).
  void reset_for_test();

 private:
  struct FrozenPid {
    int pid;
    int uid;
  };
  struct FrozenUid {
    int uid = 0;
    int watch = -1;
    Fd procs_fd;
  };
  struct Check {
    int uid;
    long long due_ns;
    long long first_ns;
  };

  // What a thaw takes over from the tables before it moves pids back.
  struct ThawTake {
    int pids[kPidCap];
    size_t count = 0;
    Fd procs_fd;
    int watch = -1;
    int inotify = -1;
    bool has_entry = false;
    std::string group_procs;
  };

  bool discover_locked();
  void take_for_thaw_locked(int uid, ThawTake& t);
  size_t move_back(int uid, ThawTake& t, int proc_fd, int* stuck);
  void forget_thawed_locked(int uid, const ThawTake& t, const int* stuck, size_t nstuck);
  bool try_group(Kind kind, std::string_view root);
  void record_pid_locked(int pid, int uid);
  void register_uid(int uid);
  int find_uid_locked(int uid) const;
  bool oom_all_background(const int* pids, size_t count, int proc_fd) const;
  void thaw_excluded_pids(int uid);
  void report_freeze(int pid, int proc_fd);
  void freeze_new_pid(int wd, int pid);
  void reregister_watch(int wd);
  bool open_inotify_locked();
  void move_back_group(std::string_view group_procs);

  std::atomic<NameFilter> exclusion_{nullptr};

  std::mutex mu_;  // the freezer lock: group state, both tables and the inotify descriptor
  bool discovered_ = false;
  Kind kind_ = kNone;
  std::string group_dir_, group_procs_, group_control_;
  Fd group_procs_fd_;
  FrozenPid pids_[kPidCap];
  size_t pid_count_ = 0;
  FrozenUid uids_[kUidCap];
  size_t uid_count_ = 0;
  Fd inotify_;

  std::mutex queue_mu_;  // the re-check queue; never held together with mu_
  Check queue_[kQueueCap];
  size_t queue_count_ = 0;
};

}  // namespace tidyd
