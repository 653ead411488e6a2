#include "memory/reclaim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/stats.h"
#include "memory/process_table.h"

namespace tidyd::reclaim {
namespace {

struct Probe {
  std::mutex mu;
  bool done = false;
  Capabilities caps;
};

Probe& probe() {
  static Probe p;
  return p;
}

bool host_access(std::string_view device_path, int mode) {
  return faccessat(AT_FDCWD, paths::host(device_path).c_str(), mode, 0) == 0;
}

// The first entry of a directory whose name starts with `prefix` ("" when none).
std::string first_entry(const std::string& host_dir, std::string_view prefix) {
  Fd fd(open_dir_at(AT_FDCWD, host_dir.c_str(), false));
  if (!fd) return {};
  DirReader r(fd.get(), 4096);
  DirEntry e;
  while (r.next(e)) {
    std::string_view n(e.name, e.length);
    if (n.substr(0, prefix.size()) == prefix) return std::string(n);
  }
  return {};
}

// Where an app process keeps its proc files, for kernels that offer them only to apps.
std::string app_process_dir() {
  int pids[1];
  std::string uid_dir = first_entry(paths::host(process_table::apps_cgroup_root()), "uid_");
  if (uid_dir.empty()) return {};
  int uid = atoi(uid_dir.c_str() + 4);
  if (process_table::pids_of_uid(uid, pids, 1) == 0) return {};
  return "/proc/" + std::to_string(pids[0]);
}

Capabilities run_probe() {
  Capabilities c;
  c.compact_memory = host_access(paths::kCompactMemory, W_OK);
  c.drop_caches = host_access(paths::kDropCaches, W_OK);
  c.compact_unevictable = host_access(paths::kCompactUnevictable, W_OK);
  c.process_reclaim = host_access("/proc/self/reclaim", F_OK);
  c.clear_refs = host_access("/proc/self/clear_refs", F_OK);
  if (!c.process_reclaim || !c.clear_refs) {
    std::string dir = app_process_dir();
    if (!dir.empty()) {
      c.process_reclaim = c.process_reclaim || host_access(dir + "/reclaim", F_OK);
      c.clear_refs = c.clear_refs || host_access(dir + "/clear_refs", F_OK);
    }
  }
  std::string apps = paths::host(paths::kAppsCgroupReclaimRoot);
  if (std::string uid = first_entry(apps, "uid_"); !uid.empty()) {
    c.uid_cgroup = faccessat(AT_FDCWD, (apps + "/" + uid + "/memory.reclaim").c_str(), F_OK, 0) == 0;
    if (std::string pid = first_entry(apps + "/" + uid, "pid_"); !pid.empty())
      c.pid_cgroup =
          faccessat(AT_FDCWD, (apps + "/" + uid + "/" + pid + "/memory.reclaim").c_str(), F_OK, 0) == 0;
  }
  std::string memcg = paths::host(paths::kMemcgAppsRoot);
  if (std::string uid = first_entry(memcg, "uid_"); !uid.empty()) {
    c.shrink_file = faccessat(AT_FDCWD, (memcg + "/" + uid + "/memory.force_shrink_file").c_str(), F_OK, 0) == 0;
    c.shrink_anon = faccessat(AT_FDCWD, (memcg + "/" + uid + "/memory.force_shrink_anon").c_str(), F_OK, 0) == 0;
  }
  return c;
}

bool write_at(int dirfd, const char* rel, const char* text, size_t len) {
  Fd fd(openat(dirfd, rel, O_WRONLY | O_CLOEXEC));
  return fd && write(fd.get(), text, len) == static_cast<ssize_t>(len);
}

// A proc file of the pid, relative to the open /proc when there is one.
bool write_proc(int pid, int proc_fd, const char* leaf, const char* text, size_t len) {
  char rel[64];
  snprintf(rel, sizeof rel, "%d/%s", pid, leaf);
  if (proc_fd >= 0) return write_at(proc_fd, rel, text, len);
  std::string path = paths::host(std::string("/proc/") + rel);
  return write_once(path.c_str(), text, len);
}

bool write_device(const std::string& device_path, const char* text) {
  return write_once(paths::host(device_path).c_str(), text, strlen(text));
}

void append_cmdline(int pid, int proc_fd, NameList& names) {
  char rel[64];
  snprintf(rel, sizeof rel, "%d/cmdline", pid);
  Fd fd(proc_fd >= 0 ? openat(proc_fd, rel, O_RDONLY | O_CLOEXEC)
                     : open(paths::host(std::string("/proc/") + rel).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  char* out = names.names[names.count];
  ssize_t n = read(fd.get(), out, sizeof names.names[0] - 1);
  if (n <= 0) return;
  out[n] = '\0';  // the first NUL ends the name
  if (out[0] != '\0') ++names.count;
}

}  // namespace

const Capabilities& capabilities() {
  Probe& p = probe();
  std::lock_guard lk(p.mu);
  if (!p.done) {
    p.caps = run_probe();
    p.done = true;
  }
  return p.caps;
}

void set_capabilities_for_test(const Capabilities* caps) {
  Probe& p = probe();
  std::lock_guard lk(p.mu);
  p.done = caps != nullptr;
  if (caps) p.caps = *caps;
}

bool write_once(const char* host_path, const char* text, size_t len) {
  Fd fd(open(host_path, O_WRONLY | O_CLOEXEC));
  return fd && write(fd.get(), text, len) == static_cast<ssize_t>(len);
}

bool reclaim_process_file(int pid, int proc_fd) {
  return pid >= 2 && write_proc(pid, proc_fd, "reclaim", "file\n", 5);
}

bool reclaim_pid_cgroup(int uid, int pid) {
  if (!capabilities().pid_cgroup || uid < 10000 || pid < 2) return false;
  return write_device(std::string(paths::kAppsCgroupReclaimRoot) + "/uid_" + std::to_string(uid) + "/pid_" +
                          std::to_string(pid) + "/memory.reclaim",
                      "1G");
}

bool reclaim_uid_cgroup(int uid) {
  if (uid < 10000) return false;
  const Capabilities& c = capabilities();
  std::string u = "/uid_" + std::to_string(uid);
  bool any = false;
  if (c.uid_cgroup) any |= write_device(std::string(paths::kAppsCgroupReclaimRoot) + u + "/memory.reclaim", "1G");
  if (c.shrink_file) any |= write_device(std::string(paths::kMemcgAppsRoot) + u + "/memory.force_shrink_file", "1");
  if (c.shrink_anon) any |= write_device(std::string(paths::kMemcgAppsRoot) + u + "/memory.force_shrink_anon", "1");
  return any;
}

void reclaim_process(int pid, int uid, int proc_fd, bool writes, bool uid_first, NameList* names) {
  if (process_table::read_oom_score_adj(pid, proc_fd) < 100) return;
  const Capabilities& c = capabilities();
  if (writes && c.process_reclaim) write_proc(pid, proc_fd, "reclaim", "3", 1);
  if (names && names->count < NameList::kMax) append_cmdline(pid, proc_fd, *names);
  if (!writes) return;
  reclaim_pid_cgroup(uid, pid);
  if (uid_first) reclaim_uid_cgroup(uid);
  if (c.clear_refs) write_proc(pid, proc_fd, "clear_refs", "5", 1);
}

int Accounting::account_freed() {
  MemFigures now;
  if (!read_meminfo(now, false)) return 0;
  long long grown = static_cast<long long>(now.available) - last_.available;
  last_ = now;
  if (grown < 1024) return 0;
  int mib = static_cast<int>(grown / 1024);
  total_ += mib;
  summary_set_int("运存压制", stats_add_one("ram_freed_mb", mib));
  return mib;
}

void log_reclaim(int step, int freed_mib) {
  log_line("运存压制" + std::to_string(step) + " 释放 " + std::to_string(freed_mib) + "MB");
}

}  // namespace tidyd::reclaim
