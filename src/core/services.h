// Bringing the daemon's long-lived services up, and the hooks through which src/daemon/ plugs the
// subsystems into core (core itself knows none of them).
#pragma once

#include <functional>
#include <string_view>

namespace tidyd {

// One background policy thread (memory, redirect monitor, compile policy).
struct PolicyThreadHooks {
  std::function<void()> body;     // one run of the thread's work; no body: the thread never starts
  std::function<void()> prepare;  // before the thread is created
  std::function<void()> wake;     // the thread is asked to stop: make a running body return
  std::function<void()> reload;   // the thread keeps running: make a running body re-read settings
};

struct ServiceHooks {
  std::function<void()> reload_rules;  // reload the cleaning rule files
  std::function<void(std::string_view title, std::string_view message)> notify_async;
  PolicyThreadHooks memory;
  PolicyThreadHooks redirect;
  PolicyThreadHooks compile;
  std::function<void()> compile_first_start;  // once per process, when "重启检查编译" is off
  // Whether a process of this uid runs (the process table's answer); unset: a scan of /proc.
  std::function<bool(unsigned uid)> uid_has_process;
};

// Filled by register_daemon_components() before the event loop starts; read-only afterwards.
// Hooks must not call back into the policy supervisor (some run under its mutex).
ServiceHooks& service_hooks();

// Idempotent: starts the worker pool; the first time in the process also re-applies the global
// settings, reloads the rules, starts the missing policy threads and posts the greeting.
void ensure_started();

// The rule reload of loop request 0x10 (nothing when no hook is set).
void reload_rules();

// A user notification through the notifier (nothing when no hook is set).
void notify_async(std::string_view title, std::string_view message);

// Test seam: the next ensure_started() counts as the first again.
void services_reset_for_test();

}  // namespace tidyd
