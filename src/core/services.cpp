/*
 * Holds the hook table and the one-time start of the services. ensure_started starts the task
 * runner on each call, but only the first caller in the process goes on to settings, rules, policy
 * threads and greeting.
 */
#include "core/services.h"

#include <atomic>

#include "core/log.h"
#include "core/paths.h"
#include "core/policy_supervisor.h"
#include "core/settings.h"
#include "core/task_runner.h"

namespace tidyd {
namespace {

std::atomic<bool> g_first_start_done{false};

constexpr std::string_view kStartFailed = "策略启动异常，已跳过本次并继续提供服务";

}  // namespace

ServiceHooks& service_hooks() {
  static ServiceHooks hooks;
  return hooks;
}

void reload_rules() {
  if (service_hooks().reload_rules) service_hooks().reload_rules();
}

void notify_async(std::string_view title, std::string_view message) {
  if (service_hooks().notify_async) service_hooks().notify_async(title, message);
}

void ensure_started() {
  TaskRunner::instance().start(0);
  // Callers on the loop thread must not wait for another caller's first start.
  if (g_first_start_done.exchange(true)) return;
  bool settings_applied = false;
  try {
    apply_global_settings();
    settings_applied = true;
  } catch (...) {
    log_line(kStartFailed);
  }
  // Rules are reloaded only after the settings were applied. A failure in either step is logged
  // and does not keep the policy threads from starting.
  if (settings_applied) {
    try {
      reload_rules();
    } catch (...) {
      log_line(kStartFailed);
    }
  }
  PolicySupervisor::instance().start_missing();
  notify_async(paths::kGreetingTitle, paths::kGreetingMessage);
}

void services_reset_for_test() { g_first_start_done.store(false); }

}  // namespace tidyd
