// What the memory-thread tests share: a clean slate of the process-wide memory state around each
// test, settings files on the simulated device, the memory thread run on a thread of the test's
// own, and a waiting helper (for liveness only; nothing here measures time).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/log.h"
#include "memory/foreground_tracker.h"
#include "memory/freezer.h"
#include "memory/meminfo.h"
#include "memory/memory_fixture.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"
#include "memory/ram_suppressor.h"
#include "memory/reclaim.h"
#include "memory/warmup.h"

namespace tidyd::test {

// Process-wide memory state reset before and after a test. Kernel-wide reclaim files are never
// written by a test: their capabilities stay off unless a test stages its own.
class MemoryScope {
 public:
  MemoryScope() { reset(); }
  ~MemoryScope() { reset(); }
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;

  // Chosen meminfo figures (kB).
  void figures(int total, int available) {
    total_ = total;
    available_ = available;
  }

 private:
  void reset() {
    warmup::stop();
    warmup::note_warmup(0, 0, 0);  // no warm-up shields the compaction of this test
    Freezer::instance().reset_for_test();
    foreground::reset_for_test();
    protected_uids::reset_for_test();
    process_table::reset_for_test();
    RamSuppressor::instance().reset_for_test();
    reclaim::Capabilities none;
    reclaim::set_capabilities_for_test(&none);
    meminfo_set_source_for_test([this](MemFigures& m, bool) {
      m = MemFigures{total_.load(), available_.load(), 0, 0};
      return m.total > 0;
    });
    g_freeze_mode.store(false);
    g_foreground_uid.store(0);
    log_reset_for_test();
  }
  std::atomic<int> total_{8000000};
  std::atomic<int> available_{6000000};
};

// Polls `pred` for up to 10 s.

inline void write_memory_settings(SimDevice& dev, const std::string& suppress, const std::string& optimise) {
  write_file(dev.host("/data/adb/tidyd/suppress.conf"), suppress);
  write_file(dev.host("/data/adb/tidyd/optimize.conf"), optimise);
}

// The memory thread on a thread of the test's own, stopped (and so thawing) on destruction.
class MemoryThread {
 public:
  MemoryThread() {
    RamSuppressor::instance().prepare();
    thread_ = std::thread([] { RamSuppressor::instance().body(); });
  }
  ~MemoryThread() { stop(); }
  void reload() { RamSuppressor::instance().request_reload(); }
  void stop() {
    if (!thread_.joinable()) return;
    RamSuppressor::instance().request_stop();
    thread_.join();
  }
  int cycles() const { return RamSuppressor::instance().counters().cycles.load(); }
  int reloads() const { return RamSuppressor::instance().counters().reloads.load(); }

 private:
  std::thread thread_;
};

// Whether a child of the test has died of SIGKILL (reaps it); false while it lives.
inline bool died_of_kill(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace tidyd::test
