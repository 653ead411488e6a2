// New processes of frozen apps (inotify on their cgroup directories) and the delayed re-checks.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fileio.h"
#include "memory/freezer.h"
#include "memory/process_table.h"

namespace tidyd {

namespace pt = process_table;

namespace {

constexpr long long kMsNs = 1000000;
constexpr long long kTooOldNs = 8000000000LL;  // a check first asked for 8 s ago is stale

int pid_of_name(const char* name) {
  if (strncmp(name, "pid_", 4) != 0 || !name[4]) return 0;
  long long v = 0;
  for (const char* p = name + 4; *p; ++p) {
    if (*p < '0' || *p > '9' || v > 0x7fffffff) return 0;
    v = v * 10 + (*p - '0');
  }
  return v >= 2 && v <= 0x7fffffff ? static_cast<int>(v) : 0;
}

}  // namespace

void Freezer::reregister_watch(int wd) {
  int uid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < uid_count_; ++i)
      if (uids_[i].watch == wd) {
        uids_[i].watch = -1;
        uid = uids_[i].uid;
      }
  }
  if (uid) register_uid(uid);
}

void Freezer::freeze_new_pid(int wd, int pid) {
  int uid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < uid_count_ && !uid; ++i)
      if (uids_[i].watch == wd) uid = uids_[i].uid;
  }
  if (uid == 0 || uid == g_foreground_uid.load() || pt::uid_of_pid(pid, -1) != uid) return;
  char name[pt::kNameCap];
  if (pt::process_name(pid, name, sizeof name) || is_excluded_name(name)) return;
  std::lock_guard<std::mutex> lock(mu_);
  int e = find_uid_locked(uid);
  if (e < 0 || uids_[e].watch != wd || uid == g_foreground_uid.load() || !group_procs_fd_) return;
  if (pt::write_pid(group_procs_fd_.get(), pid)) record_pid_locked(pid, uid);
}

void Freezer::on_uid_dir_events() {
  int ino;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ino = inotify_.get();
  }
  if (ino < 0) return;
  alignas(inotify_event) char buf[1024];
  for (;;) {
    ssize_t n = ::read(ino, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        reregister_watch(ev->wd);
        continue;
      }
      if (ev->len == 0 || !(ev->mask & (IN_CREATE | IN_MOVED_TO))) continue;
      int pid = pid_of_name(ev->name);
      if (pid) freeze_new_pid(ev->wd, pid);
    }
  }
}

void Freezer::schedule_check(int uid, long long delay_ms, long long first_request_ns) {
  if (!pt::is_managed_uid(uid)) return;
  long long now = mono_ns();
  long long due = now + (delay_ms > 0 ? delay_ms : 0) * kMsNs;
  std::lock_guard<std::mutex> lock(queue_mu_);
  for (size_t i = 0; i < queue_count_; ++i)
    if (queue_[i].uid == uid) {
      queue_[i].due_ns = due;
      if (first_request_ns) queue_[i].first_ns = first_request_ns;
      return;
    }
  if (queue_count_ == kQueueCap) {
    for (size_t i = 1; i < queue_count_; ++i) queue_[i - 1] = queue_[i];
    --queue_count_;
  }
  queue_[queue_count_++] = {uid, due, first_request_ns ? first_request_ns : now};
}

void Freezer::cancel_check(int uid) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  size_t w = 0;
  for (size_t i = 0; i < queue_count_; ++i)
    if (queue_[i].uid != uid) queue_[w++] = queue_[i];
  queue_count_ = w;
}

void Freezer::run_due_checks() {
  if (!g_freeze_mode.load()) return;
  Check due[kQueueCap];
  size_t nd = 0;
  {
    long long now = mono_ns();
    std::lock_guard<std::mutex> lock(queue_mu_);
    size_t w = 0;
    for (size_t i = 0; i < queue_count_; ++i) {
      const Check& c = queue_[i];
      if (c.due_ns > now) {
        queue_[w++] = c;
      } else if (now - c.first_ns < kTooOldNs + 1 && nd < kQueueCap) {
        due[nd++] = c;
      }
    }
    queue_count_ = w;
  }
  int proc = pt::proc_dir();
  for (size_t i = 0; i < nd; ++i) freeze_check(due[i].uid, false, proc, nullptr, due[i].first_ns);
}

long long Freezer::ms_until_next_check() {
  long long now = mono_ns();
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (queue_count_ == 0) return -1;
  long long best = queue_[0].due_ns;
  for (size_t i = 1; i < queue_count_; ++i) best = queue_[i].due_ns < best ? queue_[i].due_ns : best;
  return best <= now ? 0 : (best - now + kMsNs - 1) / kMsNs;
}

void Freezer::run_pending_check(int proc_fd) {
  int uid = pending_check.exchange(0);
  if (uid != 0 && g_freeze_mode.load()) freeze_check(uid, false, proc_fd, nullptr, mono_ns());
  run_due_checks();
}

}  // namespace tidyd
