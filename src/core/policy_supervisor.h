// The supervisor of the three background policy threads, always handled in the order memory,
// redirect monitor, compile policy. Each thread runs its body once per run request and ends on a
// stop request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/services.h"

namespace tidyd {

class PolicySupervisor {
 public:
  enum Slot { kMemory = 0, kRedirect = 1, kCompile = 2 };

  // Hooks are read at each call (the daemon's come from service_hooks()).
  explicit PolicySupervisor(const ServiceHooks& hooks) : hooks_(hooks) {}
  ~PolicySupervisor() { stop_all(); }
  PolicySupervisor(const PolicySupervisor&) = delete;
  PolicySupervisor& operator=(const PolicySupervisor&) = delete;

  static PolicySupervisor& instance();  // the daemon's, on service_hooks()

  void start_missing();
  void reevaluate_memory() { reevaluate(kMemory); }
  void reevaluate_redirect() { reevaluate(kRedirect); }
  void reevaluate_compile() { reevaluate(kCompile); }
  void stop_all();

  bool created(Slot s) const;

  // Whether each thread should run, from its settings files.
  static bool should_run(Slot s);

 private:
  struct ThreadSlot {
    std::condition_variable cv;
    std::thread thread;
    bool created = false;
    std::atomic<bool> run_request{false};
    std::atomic<bool> stop{false};
  };

  const PolicyThreadHooks& hooks_of(int s) const;
  void reevaluate(int s);
  void start_missing_locked(const bool should[3]);
  void thread_main(int s);
  void join_slot(int s);

  const ServiceHooks& hooks_;
  mutable std::mutex mu_;
  bool global_stop_ = false;
  bool first_call_done_ = false;
  ThreadSlot slots_[3];
};

}  // namespace tidyd
