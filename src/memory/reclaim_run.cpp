#include "memory/reclaim_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "memory/foreground_tracker.h"
#include "memory/freezer.h"
#include "memory/process_calls.h"
#include "memory/process_table.h"
#include "memory/warmup.h"

namespace tidyd::reclaim {
namespace {

constexpr long long kSecond = 1000000000LL;
constexpr long long kWarmupShieldNs = 2 * kSecond;

long clock_ticks() {
  static const long ticks = sysconf(_SC_CLK_TCK);
  return ticks;
}

long long read_uptime_s() {
  std::string text;
  if (read_file_capped(paths::kProcUptime, text, 63) != 0) return 0;
  return atoll(text.c_str());
}

// Field 22 of the stat file: the start time in clock ticks after boot; -1 when unreadable.
long long start_ticks(int pid, int proc_fd) {
  char rel[48];
  snprintf(rel, sizeof rel, "%d/stat", pid);
  Fd fd(proc_fd >= 0 ? openat(proc_fd, rel, O_RDONLY | O_CLOEXEC)
                     : open(paths::host(std::string("/proc/") + rel).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[1024];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* p = strrchr(buf, ')');  // the name may hold blanks and parentheses
  if (!p) return -1;
  // After ") " come fields 3 onwards; field 22 is the 20th of them.
  for (int field = 3; field < 22 && p; ++field) p = strchr(p + 1, ' ');
  return p ? atoll(p + 1) : -1;
}

bool hex_field(const char*& p, const char* end, uint64_t& out) {
  out = 0;
  const char* s = p;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    out = out << 4 | static_cast<uint64_t>(d);
  }
  return p > s;
}

// One maps line: the span to page out, when it is readable or file-backed.
bool pageout_span(const char* line, size_t len, iovec& out) {
  const char* p = line;
  const char* end = line + len;
  uint64_t start = 0, stop = 0;
  if (!hex_field(p, end, start) || p >= end || *p != '-') return false;
  ++p;
  if (!hex_field(p, end, stop) || start >= stop) return false;
  while (p < end && *p == ' ') ++p;
  bool readable = p < end && *p == 'r';
  while (p < end && *p != ' ') ++p;
  bool named = memchr(p, '/', static_cast<size_t>(end - p)) != nullptr;
  if (!readable && !named) return false;
  out = {reinterpret_cast<void*>(start), static_cast<size_t>(stop - start)};
  return true;
}

struct RunContext {
  Accounting acc;
  int step = 1;
  bool logged = false;
  void account_and_log() {
    log_reclaim(step++, acc.account_freed());
    logged = true;
  }
};

bool warmed_recently(long long now) {
  long long last = warmup::last_warmup_ns();
  return last != 0 && now - last < kWarmupShieldNs;
}

void freeze_mode_run(RunContext& run, int proc_fd, bool due[4], long long now) {
  Stamps& s = stamps();
  enum { kRequest, kGc, kProcess, kKernel };
  if (due[kProcess]) {
    int pids[Freezer::kPidCap];
    size_t n = Freezer::instance().frozen_pids(pids, Freezer::kPidCap);
    for (size_t i = 0; i < n; ++i) reclaim_process_file(pids[i], proc_fd);
    s.process_reclaim = now;
    run.account_and_log();
  }
  if (due[kKernel]) {
    s.kernel_compaction = now;
    if (!warmed_recently(now) && capabilities().compact_memory) {
      write_once(paths::host(paths::kCompactMemory).c_str(), "1\n", 2);
      run.account_and_log();
    }
  }
  if (due[kRequest]) s.compaction_request = now;
  if (due[kGc]) s.gc_nudge = now;
}

void background_run(RunContext& run, const OptimisationSettings& o, const MemFigures& m, int proc_fd,
                    bool due[4], long long now) {
  Stamps& s = stamps();
  enum { kRequest, kGc, kProcess, kKernel };
  if (due[kRequest] || due[kProcess] || due[kGc]) {
    AgeFilter age;
    if (due[kProcess] || due[kGc]) age = make_age_filter(o.min_age_s, m);
    NameList names;
    PassFlags f;
    f.collect_names = due[kRequest];
    if (due[kProcess] || due[kGc]) {
      f.writes = f.page_out = due[kProcess];
      f.gc_nudge = due[kGc];
    }
    app_pass(f, age, proc_fd, f.collect_names ? &names : nullptr);
    if (due[kRequest]) send_activity_commands(names);
    if (due[kRequest]) s.compaction_request = now;
    if (due[kGc]) s.gc_nudge = now;
    if (due[kProcess]) s.process_reclaim = now;
    run.account_and_log();
  }
  if (due[kKernel]) {
    s.kernel_compaction = now;
    if (!warmed_recently(now)) {
      compact_memory();
      run.account_and_log();
    }
  }
}

}  // namespace

Stamps& stamps() {
  static Stamps s;
  return s;
}

bool step_due(long long stamp, long long now_ns, int cooldown_s) {
  return stamp == 0 || stamp > now_ns || cooldown_s <= 0 || now_ns - stamp >= cooldown_s * kSecond;
}

AgeFilter make_age_filter(int min_age_s, const MemFigures& m) {
  AgeFilter a;
  a.min_age_s = min_age_s;
  int avail_pct = m.total > 0 ? static_cast<int>(static_cast<long long>(m.available) * 100 / m.total) : 0;
  a.pass_all = min_age_s <= 0 || avail_pct < 20;
  a.clock_ticks = clock_ticks();
  a.uptime_s = read_uptime_s();
  return a;
}

bool AgeFilter::passes(int pid, int proc_fd) const {
  if (pass_all) return true;
  if (clock_ticks <= 0) return false;
  long long ticks = start_ticks(pid, proc_fd);
  return ticks >= 0 && uptime_s - ticks / clock_ticks >= min_age_s;
}

int app_pass(const PassFlags& flags, const AgeFilter& age, int proc_fd, NameList* names) {
  const int self_pid = getpid();
  const int self_uid = static_cast<int>(getuid());
  const long long now = mono_ns();
  const int warmed_pid = warmed_recently(now) ? warmup::last_warmup_pid() : 0;
  int acted = 0;
  process_table::for_each_app_uid([&](int uid) {
    if (uid < 10000 || uid == self_uid) return;
    int pids[128];
    size_t n = process_table::pids_of_uid(uid, pids, 128);
    bool uid_first = true;
    for (size_t i = 0; i < n; ++i) {
      int pid = pids[i];
      if (pid < 2 || pid == self_pid || pid == warmed_pid || foreground::is_top_app_pid(pid, mono_ns())) continue;
      int oom = process_table::read_oom_score_adj(pid, proc_fd);
      if (!process_table::oom_valid(oom) || oom < 100) continue;
      reclaim_process(pid, uid, proc_fd, flags.writes, uid_first, flags.collect_names ? names : nullptr);
      uid_first = false;
      ++acted;
      if ((flags.page_out || flags.gc_nudge) && age.passes(pid, proc_fd)) {
        if (flags.page_out) page_out(pid);
        if (flags.gc_nudge) kill(pid, SIGUSR1);
      }
    }
  });
  return acted;
}

void page_out(int pid) {
  Fd pidfd(static_cast<int>(proc_calls::pidfd_open(pid)));
  if (!pidfd) return;
  std::string maps = paths::host("/proc/" + std::to_string(pid) + "/maps");
  Fd fd(open(maps.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  iovec batch[32];
  size_t count = 0;
  char chunk[2048], line[512];
  size_t len = 0;
  auto flush = [&] {
    if (count) proc_calls::process_madvise(pidfd.get(), batch, count, MADV_PAGEOUT);
    count = 0;
  };
  auto take_line = [&] {
    if (pageout_span(line, len, batch[count]) && ++count == 32) flush();
    len = 0;
  };
  ssize_t n;
  while ((n = read(fd.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') take_line();
      else if (len < sizeof line - 1) line[len++] = chunk[i];
    }
  }
  if (len) take_line();
  flush();
}

void compact_memory() {
  const Capabilities& c = capabilities();
  if (c.drop_caches) {
    std::string p = paths::host(paths::kDropCaches);
    write_once(p.c_str(), "3", 1);
    write_once(p.c_str(), "1", 1);
  }
  if (c.compact_unevictable) write_once(paths::host(paths::kCompactUnevictable).c_str(), "1", 1);
  if (c.compact_memory) write_once(paths::host(paths::kCompactMemory).c_str(), "1", 1);
}

bool reclaim_run(const OptimisationSettings& o, bool freeze_mode, int proc_fd, const MemFigures* figures) {
  if (!o.enabled || !o.reclaim) return false;
  MemFigures m;
  if (figures) m = *figures;
  else if (!read_meminfo(m, false)) return false;
  if (m.total <= 0) return false;
  if (static_cast<long long>(m.available) * 100 / m.total >= 20) return false;
  const long long now = mono_ns();
  Stamps& s = stamps();
  int cd = o.reclaim_cooldown_s;
  bool due[4] = {step_due(s.compaction_request, now, cd), step_due(s.gc_nudge, now, cd),
                 step_due(s.process_reclaim, now, cd), step_due(s.kernel_compaction, now, cd)};
  if (!due[0] && !due[1] && !due[2] && !due[3]) return false;
  RunContext run{Accounting(m)};
  if (freeze_mode) freeze_mode_run(run, proc_fd, due, now);
  else background_run(run, o, m, proc_fd, due, now);
  if (run.logged) feature_log_trim();
  return run.logged;
}

}  // namespace tidyd::reclaim
