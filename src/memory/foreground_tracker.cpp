// The top-app cpuset: its pid list, the membership cache, the foreground selection and the
// handler of its changes on the memory thread.
#include "memory/foreground_tracker.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "memory/freezer.h"
#include "memory/proc_read.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"

namespace tidyd {

std::atomic<int> g_foreground_uid{0};
std::atomic<int> g_warmup_target_uid{0};
std::atomic<bool> g_freeze_mode{false};
std::atomic<bool> g_warmup_on{false};

namespace {

std::atomic<void (*)()> g_wake_memory{nullptr};
std::atomic<void (*)()> g_wake_warmup{nullptr};
std::atomic<void (*)(int)> g_notify_warmup{nullptr};

constexpr long long kMembershipNs = 500LL * 1000000;
constexpr int kImportanceUnknown = 100000;

struct Membership {
  std::mutex mu;
  int pids[32];
  size_t count = 0;
  long long read_ns = 0;
  bool valid = false;
};
Membership g_members;

Fd g_watch;  // memory thread only
int g_watch_epoll = -1;

}  // namespace

void set_foreground_hooks(const ForegroundHooks& hooks) {
  g_wake_memory.store(hooks.wake_memory);
  g_wake_warmup.store(hooks.wake_warmup);
  g_notify_warmup.store(hooks.notify_warmup);
}

namespace foreground {

void wake_memory_thread() {
  if (auto f = g_wake_memory.load()) f();
}
void wake_warmup() {
  if (auto f = g_wake_warmup.load()) f();
}
void announce_to_warmup(int uid) {
  if (!process_table::is_managed_uid(uid)) return;
  if (auto f = g_notify_warmup.load()) f(uid);
}

size_t read_top_app_pids(int* out, size_t cap) {
  return process_table::read_pid_list(paths::kTopAppProcs, out, cap);
}

void read_top_app_pids(TopAppPids& out) { out.count = read_top_app_pids(out.pids, kTopAppCap); }

bool is_top_app_pid(int pid, long long now_ns) {
  if (pid < 2) return false;
  std::lock_guard<std::mutex> lock(g_members.mu);
  if (!g_members.valid || now_ns - g_members.read_ns > kMembershipNs || now_ns < g_members.read_ns) {
    g_members.count = read_top_app_pids(g_members.pids, 32);
    g_members.read_ns = now_ns;
    g_members.valid = true;
  }
  for (size_t i = 0; i < g_members.count; ++i)
    if (g_members.pids[i] == pid) return true;
  return false;
}

int top_app_pid_of_uid(int uid) {
  if (uid < 10000) return 0;
  char buf[4096];
  ssize_t n = process_table::read_small_file(std::string(paths::kTopAppProcs).c_str(), buf, sizeof buf);
  int best = 0;
  long long cur = -1;
  for (ssize_t i = 0; i <= n; ++i) {
    if (i < n && buf[i] >= '0' && buf[i] <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (buf[i] - '0');
      if (cur > 0x7fffffff) cur = 0x7fffffff + 1LL;
      continue;
    }
    if (cur >= 2 && cur <= 0x7fffffff && cur > best &&
        process_table::uid_of_pid(static_cast<int>(cur), -1) == uid)
      best = static_cast<int>(cur);
    cur = -1;
  }
  return best;
}

Selection select_foreground(const int* pids, size_t count, int proc_fd) {
  protected_uids::refresh();
  Selection sel;
  struct Cached {
    int uid, importance;
  } cache[64];
  size_t cached = 0;
  int best_importance = kImportanceUnknown, best_oom = process_table::kOomUnknown;
  for (size_t i = 0; i < count; ++i) {
    int pid = pids[i];
    if (pid < 1) continue;
    int uid = process_table::uid_of_pid(pid, proc_fd);
    if (!process_table::is_managed_uid(uid) || protected_uids::is_excluded_from_foreground(uid)) continue;
    int oom = process_table::read_oom_score_adj(pid, proc_fd);
    if (oom >= Freezer::kFreezeFloor) continue;
    int importance = -1;
    for (size_t c = 0; c < cached && importance < 0; ++c)
      if (cache[c].uid == uid) importance = cache[c].importance;
    if (importance < 0) {
      importance = uid_importance(uid);
      if (cached < 64) cache[cached++] = {uid, importance};
    }
    if (importance < best_importance || (importance == best_importance && oom < best_oom)) {
      best_importance = importance;
      best_oom = oom;
      sel.uid = uid;
      sel.pid = pid;
    }
    size_t c = 0;
    while (c < sel.candidate_count && sel.candidates[c].uid != uid) ++c;
    if (c < sel.candidate_count) {
      if (pid > sel.candidates[c].pid) sel.candidates[c].pid = pid;
    } else if (sel.candidate_count < kCandidateCap) {
      sel.candidates[sel.candidate_count++] = {uid, pid};
    }
  }
  return sel;
}

int current_foreground(int proc_fd) {
  TopAppPids top;
  read_top_app_pids(top);
  return top.count ? select_foreground(top.pids, top.count, proc_fd).uid : 0;
}

int watch_top_app(int epoll_fd) {
  if (g_watch) return g_watch.get();
  Fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return -1;
  std::string file = paths::host(paths::kTopAppProcs);
  if (inotify_add_watch(fd.get(), file.c_str(), IN_MODIFY | IN_ATTRIB) < 0) {
    std::string dir = paths::host(paths::kTopAppDir);
    if (inotify_add_watch(fd.get(), dir.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVED_TO) < 0) return -1;
  }
  if (epoll_fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd.get();
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd.get(), &ev) != 0) return -1;
  }
  g_watch_epoll = epoll_fd;
  g_watch = std::move(fd);
  return g_watch.get();
}

void unwatch_top_app() {
  if (!g_watch) return;
  if (g_watch_epoll >= 0) epoll_ctl(g_watch_epoll, EPOLL_CTL_DEL, g_watch.get(), nullptr);
  g_watch_epoll = -1;
  g_watch.reset();
}

int top_app_watch_fd() { return g_watch.get(); }

void drain_top_app_watch() {
  if (!g_watch) return;
  alignas(inotify_event) char buf[1024];
  while (::read(g_watch.get(), buf, sizeof buf) > 0) {
  }
}

void on_top_app_changed(int proc_fd) {
  bool freeze = g_freeze_mode.load();
  if (!freeze) {
    if (g_warmup_on.load()) wake_warmup();
    return;
  }
  TopAppPids top;
  read_top_app_pids(top);
  Selection sel;
  if (top.count) sel = select_foreground(top.pids, top.count, proc_fd);
  if (g_warmup_on.load()) announce_to_warmup(sel.uid);
  Freezer& fz = Freezer::instance();
  if (sel.uid == 0) {
    int fg = g_foreground_uid.load();
    if (fg != 0) fz.schedule_check(fg, 200);
    return;
  }
  int prev = g_foreground_uid.exchange(sel.uid);
  if (prev != sel.uid || fz.is_frozen(sel.uid)) fz.thaw_uid(sel.uid, sel.pid, proc_fd);
  int skip[kCandidateCap];
  for (size_t i = 0; i < sel.candidate_count; ++i) {
    skip[i] = sel.candidates[i].uid;
    if (sel.candidates[i].uid != sel.uid) fz.thaw_uid(sel.candidates[i].uid, sel.candidates[i].pid, proc_fd);
  }
  int chosen = sel.uid;
  fz.pending_check.compare_exchange_strong(chosen, 0);
  if (prev != 0 && prev != sel.uid) {
    fz.pending_check.store(prev);
    fz.schedule_check(prev, 200);
  }
  fz.revalidate(proc_fd, skip, sel.candidate_count);
}

void reset_for_test() {
  unwatch_top_app();
  {
    std::lock_guard<std::mutex> lock(g_members.mu);
    g_members.valid = false;
    g_members.count = 0;
  }
  unload_listener_for_test();
  g_foreground_uid.store(0);
  g_warmup_target_uid.store(0);
}

}  // namespace foreground
}  // namespace tidyd
