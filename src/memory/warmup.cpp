#include "memory/warmup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "memory/foreground_tracker.h"
#include "memory/process_table.h"
#include "memory/warmup_ranges.h"

namespace tidyd::warmup {
namespace {

constexpr long long kMs = 1000000;
constexpr long long kFindEveryNs = 50 * kMs;
constexpr long long kFindForNs = 250 * kMs;
constexpr long long kPidDelayNs = 80 * kMs;
constexpr long long kRepeatNs = 2000 * kMs;
constexpr int kMaxRetries = 3;

std::atomic<long long> g_last_ns{0};
std::atomic<int> g_last_pid{0};

struct Recent {
  int uid = 0, pid = 0;
  long long at = 0;
};

// The thread's own state; only the thread touches it.
struct Pending {
  int uid = 0;
  long long uid_since = 0, last_find = 0;
  int pid = 0;
  long long pid_since = 0;
  int retries = 0;
  Recent recent[16];
  int next_recent = 0;
};

struct Thread {
  std::thread thread;
  Fd event;
  std::atomic<bool> running{false};
};

Thread& self() {
  static Thread t;
  return t;
}

void log_warmup(int pid, const WarmUpResult& r) {
  char name[process_table::kNameCap];
  process_table::process_name(pid, name, sizeof name);
  long long t = r.saved_ms + 50LL;
  char line[512];
  snprintf(line, sizeof line, "极速唤醒 %s 换回 %lluMB 规避 %lld.%lld秒卡顿", name[0] ? name : "未知",
           static_cast<unsigned long long>(r.total_bytes >> 20), t / 1000, t % 1000 / 100);
  log_line(line);
}

bool recently_warmed(const Pending& p, int uid, int pid, long long now) {
  for (const Recent& r : p.recent)
    if (r.pid == pid && r.uid == uid && r.at != 0 && now - r.at < kRepeatNs) return true;
  return false;
}

void set_pending_pid(Pending& p, int pid, long long now, int retries) {
  p.pid = retries > kMaxRetries ? 0 : pid;
  p.pid_since = now;
  p.retries = retries;
}

// One warm-up of `pid`; a process that is not ready yet stays pending for another try.
void warm_step(Pending& p, int pid, int retries) {
  long long now = mono_ns();
  p.pid = 0;
  if (pid < 2 || pid == getpid()) return;
  int uid = process_table::uid_of_pid(pid, -1);
  if (!process_table::is_managed_uid(uid)) return;
  if (process_table::read_oom_score_adj_strict(pid) != 0) {
    set_pending_pid(p, pid, now, retries + 1);
    return;
  }
  if (recently_warmed(p, uid, pid, now) || process_table::process_name(pid, nullptr, 0)) return;
  g_last_ns.store(now);
  WarmUpResult r;
  if (!warm_up_process(pid, uid, r)) {
    set_pending_pid(p, pid, now, retries + 1);
    return;
  }
  log_warmup(pid, r);
  p.recent[p.next_recent] = {uid, pid, now};
  p.next_recent = (p.next_recent + 1) % 16;
}

// The app's main process: its largest top-app pid at oom_score_adj 0 with an unprotected name.
int find_process(int uid) {
  int pids[foreground::kTopAppCap];
  size_t n = foreground::read_top_app_pids(pids, foreground::kTopAppCap);
  int best = 0;
  for (size_t i = 0; i < n; ++i) {
    int pid = pids[i];
    if (pid <= best || process_table::uid_of_pid(pid, -1) != uid) continue;
    if (process_table::read_oom_score_adj_strict(pid) != 0) continue;
    if (process_table::process_name(pid, nullptr, 0)) continue;
    best = pid;
  }
  return best;
}

void try_find(Pending& p, bool forced) {
  long long now = mono_ns();
  if (!forced && p.last_find != 0 && now - p.last_find < kFindEveryNs) return;
  p.last_find = now;
  int pid = find_process(p.uid);
  if (pid > 0) {
    p.uid = 0;
    warm_step(p, pid, 0);
  } else if (now - p.uid_since >= kFindForNs) {
    p.uid = 0;
  }
}

// Milliseconds to the next due moment; -1 when nothing is pending.
int timeout_ms(const Pending& p) {
  long long now = mono_ns(), due = -1;
  if (p.pid) due = p.pid_since + kPidDelayNs;
  if (p.uid) {
    long long next = p.last_find + kFindEveryNs;
    if (due < 0 || next < due) due = next;
  }
  if (due < 0) return -1;
  long long left = due - now;
  return left <= 0 ? 0 : static_cast<int>((left + kMs - 1) / kMs);
}

void thread_main(int event_fd) {
  prctl(PR_SET_NAME, "tidyd-warmup");
  Fd ep(epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (ep) epoll_ctl(ep.get(), EPOLL_CTL_ADD, event_fd, &ev);
  Pending p;
  bool woken = false;
  while (self().running.load()) {
    int uid = g_warmup_target_uid.exchange(0);
    if (uid != 0) {
      p.uid = uid;
      p.uid_since = mono_ns();
      p.last_find = 0;
    }
    if (p.uid) try_find(p, woken || uid != 0);
    if (p.pid && mono_ns() - p.pid_since >= kPidDelayNs) warm_step(p, p.pid, p.retries);
    epoll_event out;
    int n = ep ? epoll_wait(ep.get(), &out, 1, timeout_ms(p)) : 0;
    woken = n > 0;
    uint64_t v;
    if (woken) (void)!read(event_fd, &v, sizeof v);
  }
}

void kick() {
  Thread& t = self();
  uint64_t one = 1;
  if (t.event) (void)!write(t.event.get(), &one, sizeof one);
}

}  // namespace

bool start() {
  Thread& t = self();
  if (t.running.load()) return true;
  if (!t.event) t.event.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!t.event) return false;
  t.running.store(true);
  try {
    t.thread = std::thread(thread_main, t.event.get());
  } catch (const std::exception&) {
    t.running.store(false);
    return false;
  }
  g_warmup_on.store(true);
  return true;
}

void stop() {
  Thread& t = self();
  if (!t.running.exchange(false)) return;
  g_warmup_on.store(false);
  kick();
  if (t.thread.joinable()) t.thread.join();
  g_warmup_target_uid.store(0);
}

bool running() { return self().running.load(); }

void notify_foreground(int uid) {
  if (!process_table::is_managed_uid(uid)) return;
  g_warmup_target_uid.store(uid);
  kick();
}

void wake() { kick(); }

long long last_warmup_ns() { return g_last_ns.load(); }
int last_warmup_pid() { return g_last_pid.load(); }

void note_warmup(int pid, int uid, long long now_ns) {
  g_last_pid.store(pid);
  g_last_ns.store(now_ns);
}

}  // namespace tidyd::warmup
