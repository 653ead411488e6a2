// Per-process readers over /proc: owner, oom_score_adj, memory figures, the freezer marker.
#include "memory/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/paths.h"
#include "memory/proc_read.h"

namespace tidyd::process_table {
namespace {

std::mutex g_proc_mu;
Fd g_proc;

// "-?[0-9]+" at the start of `text`; false when no digit follows the optional sign.
bool parse_leading_int(const char* text, size_t n, int& out) {
  size_t i = 0;
  bool neg = i < n && text[i] == '-';
  if (neg) ++i;
  if (i >= n || text[i] < '0' || text[i] > '9') return false;
  long long v = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > 1000000000LL) v = 1000000000LL;  // huge numbers stay out of range, never overflow
  }
  out = static_cast<int>(neg ? -v : v);
  return true;
}

int parse_oom(const char* buf, ssize_t n, int unknown) {
  int v;
  if (n <= 0 || !parse_leading_int(buf, static_cast<size_t>(n), v)) return unknown;
  return v;
}

}  // namespace

int open_dir(std::string_view device_path) {
  std::string host = paths::host(device_path);
  return open_dir_at(AT_FDCWD, host.c_str(), false);
}

int proc_dir() {
  std::lock_guard<std::mutex> lock(g_proc_mu);
  if (!g_proc) g_proc.reset(open_dir("/proc"));
  return g_proc.get();
}

int uid_of_pid(int pid, int proc_fd) {
  if (pid < 1) return 0;
  char name[32];
  struct stat st;
  int r;
  if (proc_fd >= 0) {
    snprintf(name, sizeof name, "%d", pid);
    r = fstatat(proc_fd, name, &st, AT_SYMLINK_NOFOLLOW);
  } else {
    snprintf(name, sizeof name, "/proc/%d", pid);
    r = lstat(paths::host(name).c_str(), &st);
  }
  return r == 0 ? static_cast<int>(st.st_uid) : 0;
}

int read_oom_score_adj(int pid, int proc_fd) {
  if (pid < 1) return kOomUnknown;
  char buf[16];
  return parse_oom(buf, read_proc_file(pid, "oom_score_adj", proc_fd, buf, sizeof buf), kOomUnknown);
}

int read_oom_score_adj_strict(int pid) {
  if (pid < 1) return kOomUnknownStrict;
  char buf[15];
  return parse_oom(buf, read_proc_file(pid, "oom_score_adj", -1, buf, sizeof buf), kOomUnknownStrict);
}

bool has_freezer_marker(int pid) {
  if (pid < 2) return false;
  char buf[256];
  ssize_t n = read_proc_file(pid, "cgroup", -1, buf, sizeof buf);
  if (n < static_cast<ssize_t>(paths::kFreezerMarker.size())) return false;
  return std::string_view(buf, static_cast<size_t>(n)).find(paths::kFreezerMarker) != std::string_view::npos;
}

long resident_mib(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (i < length && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;  // first field
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  int pages;
  if (i >= length || !parse_leading_int(text + i, length - i, pages) || pages <= 0) return 0;
  return pages / 256;
}

long resident_mib_of_pid(int pid, int proc_fd) {
  char buf[128];
  ssize_t n = read_proc_file(pid, "statm", proc_fd, buf, sizeof buf);
  return n > 0 ? resident_mib(buf, static_cast<size_t>(n)) : 0;
}

void reset_for_test() {
  {
    std::lock_guard<std::mutex> lock(g_proc_mu);
    g_proc.reset();
  }
  reset_apps_root_for_test();
}

}  // namespace tidyd::process_table
