// The per-app cgroup tree: pid lists, the apps root, uid directories and moving pids between groups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "memory/proc_read.h"
#include "memory/process_table.h"

namespace tidyd::process_table {
namespace {

std::mutex g_root_mu;
bool g_root_chosen = false;
std::string g_root;

ssize_t read_all(int fd, char* buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return got ? static_cast<ssize_t>(got) : -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool has_uid_entry(std::string_view root) {
  Fd dir(open_dir(root));
  if (!dir) return false;
  DirReader reader(dir.get(), 4096);
  DirEntry e;
  while (reader.next(e))
    if (e.length > 4 && memcmp(e.name, "uid_", 4) == 0) return true;
  return false;
}

// "pid_N" with N >= 2 and nothing after it; 0 otherwise.
int pid_of_entry(const char* name, size_t len) {
  if (len < 5 || len > 14 || memcmp(name, "pid_", 4) != 0) return 0;
  long long v = 0;
  for (size_t i = 4; i < len; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + (name[i] - '0');
  }
  return v >= 2 && v <= 0x7fffffff ? static_cast<int>(v) : 0;
}

}  // namespace

ssize_t read_proc_file(int pid, const char* file, int proc_fd, char* buf, size_t cap) {
  char rel[64];
  Fd fd;
  if (proc_fd >= 0) {
    snprintf(rel, sizeof rel, "%d/%s", pid, file);
    fd.reset(openat(proc_fd, rel, O_RDONLY | O_CLOEXEC));
  } else {
    snprintf(rel, sizeof rel, "/proc/%d/%s", pid, file);
    fd.reset(::open(paths::host(rel).c_str(), O_RDONLY | O_CLOEXEC));
  }
  return fd ? read_all(fd.get(), buf, cap) : -1;
}

ssize_t read_small_file(const char* device_path, char* buf, size_t cap) {
  Fd fd(::open(paths::host(device_path).c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? read_all(fd.get(), buf, cap) : -1;
}

size_t read_pid_list(std::string_view path, int* out, size_t cap) {
  if (path.empty() || !out || cap < 1) return 0;
  Fd fd(::open(paths::host(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  size_t count = 0;
  long long cur = 0;
  bool in_number = false;
  auto finish = [&] {
    if (in_number && cur >= 2 && cur <= 0x7fffffff) out[count++] = static_cast<int>(cur);
    in_number = false;
    cur = 0;
  };
  char chunk[128];
  while (count < cap) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && count < cap; ++i) {
      char c = chunk[i];
      if (c >= '0' && c <= '9') {
        in_number = true;
        if (cur <= 0x7fffffff) cur = cur * 10 + (c - '0');  // past int range: dropped at the end
      } else {
        finish();
      }
    }
  }
  if (count < cap) finish();
  return count;
}

const std::string& apps_cgroup_root() {
  std::lock_guard<std::mutex> lock(g_root_mu);
  if (!g_root_chosen) {
    g_root = std::string(paths::kAppsCgroupRoots[0]);
    for (std::string_view candidate : paths::kAppsCgroupRoots) {
      if (has_uid_entry(candidate)) {
        g_root = std::string(candidate);
        break;
      }
    }
    g_root_chosen = true;
  }
  return g_root;
}

void reset_apps_root_for_test() {
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_root_chosen = false;
}

bool uid_cgroup_dir(int uid, char* out, size_t cap) {
  if (uid < 10000 || !out || cap == 0) return false;
  int n = snprintf(out, cap, "%s/uid_%d", apps_cgroup_root().c_str(), uid);
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    out[0] = '\0';
    return false;
  }
  return true;
}

size_t pids_of_uid(int uid, int* out, size_t cap) {
  char dir[kUidDirCap];
  if (!out || cap == 0 || !uid_cgroup_dir(uid, dir, sizeof dir)) return 0;
  size_t count = 0;
  Fd fd(open_dir(dir));
  if (fd) {
    DirReader reader(fd.get(), 4096);
    DirEntry e;
    while (count < cap && reader.next(e)) {
      int pid = pid_of_entry(e.name, e.length);
      if (pid == 0) continue;
      bool seen = false;
      for (size_t i = 0; i < count && !seen; ++i) seen = out[i] == pid;
      if (!seen) out[count++] = pid;
    }
  }
  if (count > 0) return count;
  std::string procs = std::string(dir) + "/cgroup.procs";
  return read_pid_list(procs, out, cap);
}

bool write_pid(int fd, int pid) {
  if (fd < 0 || pid < 2) return false;
  char buf[16];
  int len = snprintf(buf, sizeof buf, "%d\n", pid);
  int off = 0;
  while (off < len) {
    ssize_t n = ::write(fd, buf + off, static_cast<size_t>(len - off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<int>(n);
  }
  return true;
}

bool write_pid_to(std::string_view path, int pid) {
  if (pid < 2) return false;
  Fd fd(::open(paths::host(path).c_str(), O_WRONLY | O_CLOEXEC));
  return write_pid(fd.get(), pid);
}

bool move_pid_to_uid_cgroup(int pid, int uid) {
  if (pid < 2) return false;
  char dir[kUidDirCap];
  if (is_managed_uid(uid) && uid_cgroup_dir(uid, dir, sizeof dir) &&
      write_pid_to(std::string(dir) + "/cgroup.procs", pid))
    return true;
  if (write_pid_to(apps_cgroup_root() + "/cgroup.procs", pid)) return true;
  return write_pid_to(paths::kCgroupRootProcs, pid);
}

int uid_of_package(std::string_view package) {
  if (package.empty() || package.find('/') != std::string_view::npos || package == "." || package == "..")
    return 0;
  std::string path = std::string(paths::kPackageDataPrefix) + std::string(package);
  struct stat st;
  if (::stat(paths::host(path).c_str(), &st) != 0) return 0;
  int uid = static_cast<int>(st.st_uid);
  return is_managed_uid(uid) ? uid : 0;
}

void for_each_app_uid(const std::function<void(int uid)>& fn) {
  Fd root(open_dir(apps_cgroup_root()));
  if (!root) return;
  DirReader r(root.get(), 8192);
  DirEntry e;
  while (r.next(e)) {
    std::string_view n(e.name, e.length);
    if (n.substr(0, 4) != "uid_" || n.size() > 14) continue;
    int uid = 0;
    if (!parse_int32(n.substr(4), uid) || !is_listed_app_uid(uid)) continue;
    fn(uid);
  }
}

}  // namespace tidyd::process_table
