// The compile guard: one compile at a time in the daemon (an exclusive flock), and the daemon kept
// away from the low-memory killer while it compiles. Both are undone by the destructor, however
// the run ends.
#pragma once

#include <atomic>
#include <string>

#include "core/fd.h"

namespace tidyd {

class CompileGuard {
 public:
  // Waits for the lock; with `give_up`, stops waiting once it reads true (held() is then false).
  explicit CompileGuard(const std::atomic<bool>* give_up = nullptr);
  ~CompileGuard();
  CompileGuard(const CompileGuard&) = delete;
  CompileGuard& operator=(const CompileGuard&) = delete;

  bool held() const { return held_; }

 private:
  Fd lock_;
  bool held_ = false;
  bool oom_saved_ = false;
  std::string oom_before_;
};

// Test seam: the score file the guard writes (a device path; the daemon's own by default).
void compile_guard_set_oom_path_for_test(std::string device_path);

}  // namespace tidyd
