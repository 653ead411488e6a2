// The memory thread: one epoll loop that owns every memory decision of the daemon. It freezes
// background apps (freeze mode) or kills expendable background processes when used memory passes
// a threshold (kill mode), starts reclaim runs when memory is short, and starts and stops the
// warm-up. Other threads reach it only through wake(), the freezer's tables and the atomics.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/fd.h"
#include "memory/kill_mode.h"
#include "memory/meminfo.h"
#include "memory/memory_settings.h"
#include "memory/pressure_trigger.h"

namespace tidyd {

class RamSuppressor {
 public:
  static RamSuppressor& instance();

  // Policy supervisor hooks: before the thread is created, a settings change while it runs, and
  // the request to end.
  void prepare();
  void request_reload();
  void request_stop();
  // The thread body: returns when asked to stop, on an epoll failure, or with nothing to wait on.
  // Whatever it froze is thawed before it returns.
  void body();
  // Wakes the loop for the freezer's pending check (any thread).
  void wake();

  // One suppression cycle; false only when the candidate list cannot be had.
  bool suppression_cycle();
  // Counts of what the loop did, for tests and the idle benchmark.
  struct Counters {
    std::atomic<int> turns{0};     // epoll wake-ups
    std::atomic<int> cycles{0};    // suppression cycles that ran
    std::atomic<int> reloads{0};   // settings reloads handled
  };
  Counters& counters() { return counters_; }
  bool waiting_on_pressure() const { return waiting_on_pressure_.load(); }
  // Test seam: forget the last cycle and reclaim times and the counters (the thread is stopped).
  void reset_for_test();

 private:
  enum class Wait { Timed, Pressure };
  enum class Start { Announced, Quiet, Reload };  // first start, newly needed, settings reload

  void load_and_transition();
  void apply_features();
  void start_work(Start how);
  void stop_work();
  void arm(bool timed_only);
  void add_freezer_watch();
  void on_timeout();
  void on_event_fd();
  void on_pressure(uint32_t events);
  bool on_control();  // false: leave the loop
  void on_reload();
  void leave();
  bool kill_step(MemFigures& m);  // true when memory figures were re-read after kills

  Fd control_;
  std::atomic<bool> running_{false};
  std::mutex event_mu_;  // guards event_ against wake() from other threads
  std::atomic<bool> wake_pending_{false};
  Counters counters_;
  std::atomic<bool> waiting_on_pressure_{false};

  // The thread's own state.
  MemorySettings settings_;
  bool run_needed_ = false;
  Fd epoll_;
  Fd event_;  // written by wake(); opened and closed under event_mu_
  int freezer_watch_ = -1;
  PressureTrigger pressure_;
  bool pressure_disabled_ = false;
  Wait wait_ = Wait::Timed;
  long long timeout_ms_ = -1;
  long long last_cycle_ns_ = 0;
  long long last_reclaim_ns_ = 0;
  std::unique_ptr<kill_mode::CandidateList> candidates_;
  int candidate_age_ = 1;
};

// At daemon start (after the instance lock): with memory management off, the processes an
// earlier instance left in the freezer groups go back to their apps (the memory thread itself
// adopts or releases them when it runs).
void release_frozen_leftovers_at_start();

}  // namespace tidyd
