/*
 * Raises the scheduling of single threads and later puts their earlier nice value, I/O priority
 * and CPU affinity back. boost_thread saves each setting before changing it, and unboost goes
 * through the saved entries and restores those that could be read. The start time stored with an
 * entry tells the boosted thread from a later one with the same id. The free functions at the end
 * share one process-wide ThreadBoost.
 */
#include "core/thread_boost.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassRt = 1;
constexpr int kMaxCpus = 1024;

bool read_nice(pid_t tid, int& out) {
  // -1 is a valid nice value, so only errno tells it from a failure, and it has to be cleared
  // before the call.
  errno = 0;
  int v = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (v == -1 && errno != 0) return false;
  out = v;
  return true;
}

bool read_ioprio(pid_t tid, int& out) {
  long v = syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
  if (v < 0) return false;
  out = static_cast<int>(v);
  return true;
}

void set_ioprio(pid_t tid, int value) { syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, value); }

// Every configured CPU (not only the online ones: a core brought up later is usable too).
void allow_all_cpus(pid_t tid) {
  // Keeps the count within the 1024 bits allocated below; sysconf may also return -1, which
  // becomes 1.
  long n = std::clamp(sysconf(_SC_NPROCESSORS_CONF), 1L, static_cast<long>(kMaxCpus));
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (!set) return;
  size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  for (long i = 0; i < n; ++i) CPU_SET_S(static_cast<size_t>(i), size, set);
  sched_setaffinity(tid, size, set);
  CPU_FREE(set);
}

void join_top_app(pid_t tid) {
  const std::string line = std::to_string(tid) + "\n";
  // Each group file is tried on its own, so one that cannot be opened does not stop the others.
  for (std::string_view file : paths::kBoostGroupFiles) {
    Fd fd(open(paths::host(file).c_str(), O_WRONLY | O_CLOEXEC));
    if (fd) write_all(fd.get(), line);
  }
}

}  // namespace

unsigned long long thread_start_time(pid_t tid) {
  std::string stat;
  if (read_file_capped("/proc/" + std::to_string(tid) + "/stat", stat, 4096) != 0) return 0;
  // The thread name stands in parentheses and may itself hold spaces or ")", so fields are counted
  // from the last one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name start with the state (field 3); the start time is field 22.
  size_t pos = close + 1;
  for (int field = 3; field < 22; ++field) {
    // pos starts at the space before field 3 and moves on one field per round; after 19 rounds it
    // is at the space before field 22.
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return 0;
  }
  return std::strtoull(stat.c_str() + pos + 1, nullptr, 10);
}

bool ThreadBoost::boost_thread(pid_t tid) {
  if (tid < 1) return false;
  Saved s{};
  s.tid = tid;
  s.start_time = thread_start_time(tid);
  // 0 means the start time could not be read. unboost could not recognise such a thread again, so
  // it is left unchanged.
  if (s.start_time == 0) return false;
  s.have_nice = read_nice(tid, s.nice);
  if (s.have_nice) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20);
  s.have_ioprio = read_ioprio(tid, s.ioprio);
  // The class sits above the level bits: 1 << 13 is 8192, the real-time class with level 0, its
  // highest.
  if (s.have_ioprio) set_ioprio(tid, kIoprioClassRt << kIoprioClassShift);
  s.affinity.resize(CPU_ALLOC_SIZE(kMaxCpus));
  s.have_affinity =
      sched_getaffinity(tid, s.affinity.size(), reinterpret_cast<cpu_set_t*>(s.affinity.data())) == 0;
  allow_all_cpus(tid);
  join_top_app(tid);
  std::lock_guard lock(mu_);
  saved_.push_back(std::move(s));
  return true;
}

void ThreadBoost::unboost() {
  std::vector<Saved> saved;
  {
    std::lock_guard lock(mu_);
    // Taking the list out lets the system calls run without the lock, and a second unboost finds
    // nothing to restore twice.
    saved.swap(saved_);
  }
  for (const Saved& s : saved) {
    // The thread ended and its id may now belong to another: leave that one alone.
    if (thread_start_time(s.tid) != s.start_time) continue;
    if (s.have_nice) setpriority(PRIO_PROCESS, static_cast<id_t>(s.tid), s.nice);
    if (s.have_ioprio) set_ioprio(s.tid, s.ioprio);
    if (s.have_affinity)
      sched_setaffinity(s.tid, s.affinity.size(), reinterpret_cast<const cpu_set_t*>(s.affinity.data()));
  }
}

size_t ThreadBoost::boosted_count() const {
  std::lock_guard lock(mu_);
  return saved_.size();
}

namespace {
ThreadBoost& process_boost() {
  static ThreadBoost b;
  return b;
}
}  // namespace

bool boost_thread(pid_t tid) { return process_boost().boost_thread(tid); }
void unboost() { process_boost().unboost(); }

}  // namespace tidyd
