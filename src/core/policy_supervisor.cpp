/*
 * Keeps three background threads in step with the switches in the settings files. Each thread
 * sleeps on its slot's condition variable, runs its hook body once per run request and returns on
 * a stop request. Requests to a live thread are set with mu_ held and then notified, so one made
 * between the waiter's check and its sleep is not lost. Settings reads, bodies and joins happen
 * with mu_ released.
 */
#include "core/policy_supervisor.h"

#include <string>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

// A switch for which no value comes back counts as off.
bool on(std::string_view path, std::string_view key) { return switch_get(path, key).value_or(false); }

bool reboot_check_on() { return on(paths::kCompileSettings, "重启检查编译"); }

std::string_view crash_line(int s) {
  switch (s) {
    case PolicySupervisor::kMemory:
      return paths::kMemoryThreadCrash;
    case PolicySupervisor::kRedirect:
      return "重定向线程异常，已退出本次任务";
    default:
      return "Dex2线程异常，已退出本次任务";
  }
}

}  // namespace

PolicySupervisor& PolicySupervisor::instance() {
  static PolicySupervisor supervisor(service_hooks());
  return supervisor;
}

bool PolicySupervisor::should_run(Slot s) {
  switch (s) {
    case kMemory:
      return on(paths::kSuppressSettings, "开关") || on(paths::kOptimizeSettings, "开关");
    case kRedirect:
      return on(paths::kRedirectSettings, "开关");
    case kCompile:
      return on(paths::kCompileSettings, "自动编译") || reboot_check_on();
  }
  return false;
}

const PolicyThreadHooks& PolicySupervisor::hooks_of(int s) const {
  return s == kMemory ? hooks_.memory : s == kRedirect ? hooks_.redirect : hooks_.compile;
}

bool PolicySupervisor::created(Slot s) const {
  std::lock_guard lk(mu_);
  return slots_[s].created;
}

void PolicySupervisor::start_missing() {
  // Settings are read before the mutex is taken.
  const bool should[3] = {should_run(kMemory), should_run(kRedirect), should_run(kCompile)};
  const bool reboot_check = reboot_check_on();
  std::lock_guard lk(mu_);
  global_stop_ = false;
  // The first call uses up this chance even when the reboot check is on, so compile_first_start
  // runs at most once per supervisor.
  if (!first_call_done_) {
    first_call_done_ = true;
    if (!reboot_check && hooks_.compile_first_start) hooks_.compile_first_start();
  }
  for (int s = 0; s < 3; ++s) {
    ThreadSlot& slot = slots_[s];
    const PolicyThreadHooks& h = hooks_of(s);
    if (!should[s] || slot.created || !h.body) continue;
    if (h.prepare) h.prepare();
    // Clears a stop left by an earlier reevaluate or stop_all; with it still set, the new thread
    // would return without running its body.
    slot.stop.store(false);
    slot.run_request.store(true);  // the body runs at once
    try {
      slot.thread = std::thread(&PolicySupervisor::thread_main, this, s);
      slot.created = true;
    } catch (const std::exception&) {
      // Not created; the next start_missing tries again.
    }
  }
}

void PolicySupervisor::thread_main(int s) {
  ThreadSlot& slot = slots_[s];
  try {
    std::unique_lock lk(mu_);
    for (;;) {
      slot.cv.wait(lk, [&] { return global_stop_ || slot.stop.load() || slot.run_request.load(); });
      if (global_stop_ || slot.stop.load()) return;
      // Cleared before the body runs, so a request arriving meanwhile stays set and gives one
      // further run; several such requests merge into one.
      slot.run_request.store(false);
      lk.unlock();
      hooks_of(s).body();
      lk.lock();
    }
  } catch (...) {
    // The thread ends; it stays marked created until a stop joins it.
    log_line(crash_line(s));
  }
}

void PolicySupervisor::reevaluate(int s) {
  const bool should = should_run(static_cast<Slot>(s));
  ThreadSlot& slot = slots_[s];
  const PolicyThreadHooks& h = hooks_of(s);
  std::thread victim;
  {
    std::unique_lock lk(mu_);
    if (should && slot.created) {
      slot.run_request.store(true);
      slot.cv.notify_one();
      lk.unlock();
      if (h.reload) h.reload();
      return;
    }
    if (should) {
      lk.unlock();
      start_missing();
      return;
    }
    if (!slot.created) return;
    slot.stop.store(true);
    slot.cv.notify_one();
    victim = std::move(slot.thread);
  }
  // The notify reaches only a thread waiting between bodies, hence a separate hook for one still
  // inside its body. Joining with mu_ held would deadlock, because thread_main takes mu_ again
  // after each body.
  if (h.wake) h.wake();
  if (victim.joinable()) victim.join();
  // created stays true until the join is done, so a start_missing in the meantime skips this slot
  // instead of starting a second thread in it.
  std::lock_guard lk(mu_);
  slot.created = false;
}

void PolicySupervisor::stop_all() {
  std::thread victims[3];
  {
    std::lock_guard lk(mu_);
    if (!slots_[0].created && !slots_[1].created && !slots_[2].created) return;
    global_stop_ = true;
    for (int s = 0; s < 3; ++s) {
      slots_[s].stop.store(true);
      if (slots_[s].created) victims[s] = std::move(slots_[s].thread);
    }
  }
  for (ThreadSlot& slot : slots_) slot.cv.notify_all();
  for (int s = 0; s < 3; ++s) {
    const PolicyThreadHooks& h = hooks_of(s);
    if (victims[s].joinable() && h.wake) h.wake();
  }
  for (std::thread& t : victims)
    if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  for (ThreadSlot& slot : slots_) slot.created = false;
}

}  // namespace tidyd
