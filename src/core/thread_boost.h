// Raising a thread to the top of the scheduler and into the top-app groups, and putting back what
// was changed. A boost is undone only on the thread it was made on (its start time must match).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace tidyd {

class ThreadBoost {
 public:
  ThreadBoost() = default;
  ThreadBoost(const ThreadBoost&) = delete;
  ThreadBoost& operator=(const ThreadBoost&) = delete;

  // Nice -20, real-time I/O class level 0, every configured CPU, the top-app groups. False when
  // the thread is gone (nothing was changed then).
  bool boost_thread(pid_t tid);
  // Restores nice value, I/O priority and affinity of every boosted thread still alive.
  void unboost();
  size_t boosted_count() const;

 private:
  struct Saved {
    pid_t tid;
    unsigned long long start_time;  // clock ticks after boot, from /proc/<tid>/stat
    bool have_nice;
    int nice;
    bool have_ioprio;
    int ioprio;
    bool have_affinity;
    std::vector<unsigned char> affinity;  // a cpu_set_t's bytes
  };
  mutable std::mutex mu_;
  std::vector<Saved> saved_;
};

// The process-wide list, for callers that have none of their own.
bool boost_thread(pid_t tid);
void unboost();

// Start time of a thread (field 22 of its stat file), 0 when it cannot be read.
unsigned long long thread_start_time(pid_t tid);

}  // namespace tidyd
