#include "f2fs/f2fs_session.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/event_loop.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "f2fs/data_partition.h"
#include "f2fs/f2fs_kernel.h"
#include "f2fs/f2fs_saved_run.h"
#include "f2fs/mount_table.h"
#include "f2fs/f2fs_task.h"
#include "f2fs/sysfs_value.h"

namespace tidyd {
namespace {

constexpr long long kPollNs = 2000000;
constexpr long long kDefaultWaitLimitNs = 300000000000LL;
constexpr int kStallPolls = 3;
constexpr int kRangeRounds = 128;

std::atomic<long long> g_wait_limit_ns{kDefaultWaitLimitNs};

void poll_sleep() {
  struct timespec ts {0, kPollNs};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);  // a signal ends it early, which is fine
}

// The running flag is written by the SIGTERM handler; read it as an atomic so that this worker
// sees the write without caching it (whether the flag is declared atomic or not).
template <class Flag>
bool flag_cleared(Flag& flag) {
  if constexpr (requires { flag.load(); })
    return flag.load(std::memory_order_relaxed) == 0;
  else
    return __atomic_load_n(&flag, __ATOMIC_RELAXED) == 0;
}

// STOP sets the cancel flag; SIGTERM clears the running flag, and the shutdown waits for this
// worker, so the wait must end for either.
bool stop_requested() { return g_cancel.load(std::memory_order_relaxed) || daemon_exiting(); }

// The options of the remount that starts a run: what /data has now, with background
// collection on and discards issued.
std::string aggressive_options(const std::string& saved) {
  std::string out = "remount";
  bool discard = false;
  bool gc = false;
  size_t start = 0;
  while (start <= saved.size()) {
    size_t comma = saved.find(',', start);
    std::string_view o = std::string_view(saved).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? saved.size() + 1 : comma + 1;
    if (o.empty()) continue;
    if (o == "discard" || o == "nodiscard") {
      o = "discard";
      discard = true;
    } else if (o.starts_with("background_gc=")) {
      o = "background_gc=on";
      gc = true;
    }
    out.append(",").append(o);
  }
  if (!discard) out += ",discard";
  if (!gc) out += ",background_gc=on";
  return out;
}

// What a session changed in the kernel, undone once. The snapshot goes to disk before the first
// change, so that a daemon killed meanwhile puts it back at its next start.
class KernelChanges {
 public:
  KernelChanges(TunableTable& t, F2fsDevice& dev, const F2fsNode& node, CountHandles& counts)
      : tunables_(t), dev_(dev), node_(node), counts_(counts) {
    restore_persisted_run();
    node_fd_ = Fd(open_dir_at(AT_FDCWD, paths::host(node.dir).c_str(), false));
    tunables_.snapshot(node_fd_.get(), node.dir);
    // Without the live options the run cannot put /data back as it was, so it leaves it alone.
    if (std::optional<MountInfoLine> m = find_mountinfo(paths::kDataMount)) mount_options_ = remount_options(*m);
    persist_run(node.dir, mount_options_, tunables_);
    data_fd_ = Fd(open_data_dir());
    sync_data(data_fd_.get());
    if (!mount_options_.empty()) remount_data(aggressive_options(mount_options_));
    tunables_.apply_aggressive(node_fd_.get(), node.dir);
    f2fs_write_checkpoint(data_fd_.get());
  }
  ~KernelChanges() { undo(); }
  KernelChanges(const KernelChanges&) = delete;
  KernelChanges& operator=(const KernelChanges&) = delete;

  int data_fd() const { return data_fd_.get(); }
  const std::vector<std::string>& not_restored() const { return not_restored_; }

  void undo() {
    if (undone_) return;
    undone_ = true;
    not_restored_ = tunables_.restore(node_fd_.get(), node_.dir);
    f2fs_write_checkpoint(data_fd_.get());
    if (dev_.pending_discard()) {
      trim_data();
      f2fs_write_checkpoint(data_fd_.get());
    }
    node_fd_.reset();
    data_fd_.reset();
    counts_.blocks.reset();
    counts_.segments.reset();
    if (!mount_options_.empty()) remount_data("remount," + mount_options_);
    forget_persisted_run();
  }

 private:
  TunableTable& tunables_;
  F2fsDevice& dev_;
  const F2fsNode& node_;
  CountHandles& counts_;
  Fd node_fd_;
  Fd data_fd_;
  std::string mount_options_;  // empty: /data is not remounted
  std::vector<std::string> not_restored_;
  bool undone_ = false;
};

struct Waiter {
  F2fsDevice& dev;
  const F2fsTargets& targets;
  int blocks_fd;
  int segments_fd;
  int data_fd;
  Fd moved_fg;
  Fd moved_bg;

  // Until the targets are met, the time is up or a stop is asked for; `seen` is the last read.
  WaitEnd wait(F2fsCounts& seen) {
    const long long start = mono_ns();
    const long long limit = f2fs_wait_limit_ns();
    int64_t last_moved = dev.moved_blocks(moved_fg.get(), moved_bg.get());
    F2fsCounts prev = seen;
    int stall = 0;
    for (;;) {
      if (mono_ns() - start >= limit) return WaitEnd::TimedOut;
      if (stop_requested()) return WaitEnd::Stopped;
      std::optional<F2fsCounts> c = dev.read_counts(blocks_fd, segments_fd);
      if (!c) {
        poll_sleep();
        continue;
      }
      seen = *c;
      if (below_targets(*c, targets)) return WaitEnd::Complete;
      const bool progress = c->blocks < prev.blocks || c->segments < prev.segments;
      prev = *c;
      if (stall < kStallPolls || progress) {
        stall = progress ? 0 : stall + 1;
        poll_sleep();
        continue;
      }
      stall = 0;
      const int64_t moved = dev.moved_blocks(moved_fg.get(), moved_bg.get());
      if (moved > last_moved || moved < 0 || last_moved < 0) {
        if (moved >= 0) last_moved = moved;
        poll_sleep();
        continue;
      }
      // The kernel has stopped moving blocks: mode 1 drives the collection itself.
      last_moved = moved;
      if (targets.mode == 1) dev.range_gc(data_fd, kRangeRounds);
    }
  }
};

}  // namespace

bool daemon_exiting() { return flag_cleared(g_running); }

long long f2fs_wait_limit_ns() { return g_wait_limit_ns.load(); }

void f2fs_set_wait_limit_for_test(long long ns) { g_wait_limit_ns.store(ns > 0 ? ns : kDefaultWaitLimitNs); }

bool below_targets(const F2fsCounts& c, const F2fsTargets& t) {
  return c.blocks <= t.blocks && c.segments <= t.segments;
}

SessionResult run_session(F2fsDevice& dev, TunableTable& tunables, const F2fsNode& node, CountHandles counts,
                          F2fsCounts initial, const F2fsTargets& targets) {
  KernelChanges changes(tunables, dev, node, counts);
  Waiter w{dev, targets, counts.blocks.get(), counts.segments.get(), changes.data_fd(),
           Fd(open_counter_file(node.moved_fg_file)), Fd(open_counter_file(node.moved_bg_file))};
  SessionResult r;
  r.final = initial;
  r.end = w.wait(r.final);
  if (std::optional<F2fsCounts> c = dev.read_counts(counts.blocks.get(), counts.segments.get())) r.final = *c;
  w.moved_fg.reset();
  w.moved_bg.reset();
  changes.undo();
  r.not_restored = changes.not_restored();
  return r;
}

}  // namespace tidyd
