// Finding the runtime's compiler processes in /proc, so that an accelerated run can boost them.
// Only processes new since the last scan are looked at: pids above the highest one seen before,
// and pids that were not there last time (after the pid counter wrapped, new processes get low
// pids while an old one may keep a high pid for hours).
#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace tidyd {

// A compiler's short name: one of the names, containing the first, or ending in the service suffix.
bool is_compiler_name(std::string_view short_name);

class CompilerScan {
 public:
  // Called for each compiler process and for each other thread in its task directory.
  using Boost = std::function<void(pid_t)>;

  // Scans a proc directory (a host path) once, twice when the pid counter wrapped.
  void scan(const std::string& proc_dir, const Boost& boost);
  void reset();
  pid_t remembered() const { return remembered_; }
  bool boosted(pid_t pid) const { return boosted_.count(pid) != 0; }

 private:
  pid_t scan_once(int proc_fd, const Boost& boost);  // returns the highest pid present
  pid_t remembered_ = 0;
  std::set<pid_t> boosted_;
  std::set<pid_t> present_;  // pids of the last scan
};

}  // namespace tidyd
