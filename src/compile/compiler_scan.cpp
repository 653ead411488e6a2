#include "compile/compiler_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kShortNameMax = 32;
constexpr pid_t kWrapDistance = 1024;

// A decimal entry name, or 0.
pid_t pid_of(const DirEntry& e) {
  long long v = 0;
  for (size_t i = 0; i < e.length; ++i) {
    char c = e.name[i];
    if (c < '0' || c > '9' || v > 1000000000) return 0;
    v = v * 10 + (c - '0');
  }
  return static_cast<pid_t>(v);
}

std::string short_name(int proc_fd, pid_t pid) {
  std::string path = std::to_string(pid) + "/comm";
  Fd fd(openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[kShortNameMax];
  ssize_t n;
  do n = read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

void boost_tasks(int proc_fd, pid_t pid, const CompilerScan::Boost& boost) {
  boost(pid);
  std::string task = std::to_string(pid) + "/task";
  Fd dir(open_dir_at(proc_fd, task.c_str(), true));
  if (!dir) return;
  DirReader reader(dir.get(), 4096);
  DirEntry e;
  while (reader.next(e)) {
    pid_t tid = pid_of(e);
    if (tid > 0 && tid != pid) boost(tid);
  }
}

}  // namespace

bool is_compiler_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view n : paths::kCompilerProcessNames)
    if (name == n) return true;
  return name.find(paths::kCompilerProcessNames[0]) != std::string_view::npos ||
         name.ends_with(paths::kCompilerServiceSuffix);
}

pid_t CompilerScan::scan_once(int proc_fd, const Boost& boost) {
  DirReader reader(proc_fd);
  DirEntry e;
  pid_t highest = 0;
  std::set<pid_t> present;
  while (reader.next(e)) {
    pid_t pid = pid_of(e);
    if (pid <= 0) continue;
    highest = std::max(highest, pid);
    present.insert(pid);
    if ((pid <= remembered_ && present_.count(pid)) || boosted_.count(pid)) continue;
    if (!is_compiler_name(short_name(proc_fd, pid))) continue;
    boosted_.insert(pid);
    boost_tasks(proc_fd, pid, boost);
  }
  present_.swap(present);
  return highest;
}

void CompilerScan::scan(const std::string& proc_dir, const Boost& boost) {
  Fd proc(open_dir_at(AT_FDCWD, proc_dir.c_str(), false));
  if (!proc) return;
  pid_t highest = scan_once(proc.get(), boost);
  if (highest + kWrapDistance < remembered_) {
    // The pid counter wrapped: everything in /proc may be new.
    remembered_ = 0;
    lseek(proc.get(), 0, SEEK_SET);
    highest = scan_once(proc.get(), boost);
  }
  remembered_ = std::max(remembered_, highest);
}

void CompilerScan::reset() {
  remembered_ = 0;
  boosted_.clear();
  present_.clear();
}

}  // namespace tidyd
