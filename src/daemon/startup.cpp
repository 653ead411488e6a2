// The daemon's start, its life on the event loop and its end, in the order they run.
#include "daemon/startup.h"

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "compile/compile_run.h"
#include "control/control_server.h"
#include "control/selinux.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/policy_supervisor.h"
#include "core/process_start.h"
#include "core/property_tools.h"
#include "core/schedule.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/task_runner.h"
#include "daemon/protocol_wiring.h"
#include "daemon/register_tasks.h"
#include "f2fs/f2fs_saved_run.h"
#include "memory/ram_suppressor.h"
#include "notify/notifier.h"

namespace tidyd {
namespace {

void on_sigterm(int sig) {
  g_received_signal = sig;
  g_running = 0;
}

void install_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the loop's wait must end with EINTR
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// A short-lived thread; where none can be made the work runs here instead.
void start_detached(const std::function<void()>& body) {
  auto guarded = [body] {
    try {
      body();
    } catch (...) {
    }
  };
  try {
    std::thread(guarded).detach();
  } catch (...) {
    guarded();
  }
}

// The first start-up thread: SELinux rules, recovery and migration, summary, the first schedule.
void startup_thread() {
  apply_selinux_rules();
  // A daemon killed during an F2FS run left the partition in urgent collection.
  restore_persisted_run();
  try {
    migrate_notify_setting();
  } catch (...) {
    log_line("策略启动异常，已跳过本次并继续提供服务");
  }
  publish_startup_summary();
  post_loop_request(kReqSchedule);
  compile_startup_package();
}

// The second: once the device has booted and storage is there, the loop starts the services.
void boot_thread() {
  wait_for_boot();
  post_loop_request(kReqStartServices);
}

// The request bits other threads post, handled on the loop in a fixed order.
class LoopRequests {
 public:
  explicit LoopRequests(EventLoop& loop) : loop_(loop) {}

  void handle(uint32_t bits) {
    for (uint32_t bit : {kReqStartServices, kReqGlobalSettings, kReqRules, kReqMemory, kReqRedirect, kReqCompile,
                         kReqSchedule})
      if (bits & bit) handle_one(bit);
  }

  void close_schedule() {
    set_loop_schedule(nullptr);
    schedule_.reset();
  }

 private:
  void handle_one(uint32_t bit) {
    switch (bit) {
      case kReqStartServices: start_services(); break;
      case kReqGlobalSettings: apply_global_settings(); break;
      case kReqRules: reload_rules(); break;
      case kReqMemory: PolicySupervisor::instance().reevaluate_memory(); break;
      case kReqRedirect: PolicySupervisor::instance().reevaluate_redirect(); break;
      case kReqCompile: PolicySupervisor::instance().reevaluate_compile(); break;
      case kReqSchedule: rebuild_schedule(); break;
      default: break;
    }
  }

  // Starting the services is slow: on a thread of its own, one at a time.
  void start_services() {
    bool expected = false;
    if (!starting_.compare_exchange_strong(expected, true)) return;
    start_detached([] {
      widen_affinity();
      try {
        ensure_started();
      } catch (...) {
      }
      starting_.store(false);
    });
  }

  void rebuild_schedule() {
    if (!schedule_) {
      schedule_ = std::make_unique<Schedule>(&loop_);
      set_loop_schedule(schedule_.get());
    }
    schedule_->rebuild_schedule();
  }

  EventLoop& loop_;
  std::unique_ptr<Schedule> schedule_;
  // Process-long: the thread that starts the services may outlive the loop.
  static inline std::atomic<bool> starting_{false};
};

}  // namespace

int run_daemon() {
  if (!harden_process()) return 1;
  install_signals();
  install_property_tools();
  // What this build has: task functions, policy-thread bodies, command rows, report sections.
  register_daemon_components();
  wire_protocol();

  if (!take_instance_lock()) return 1;
  release_frozen_leftovers_at_start();  // a killed instance may have left apps frozen
  EventLoop loop;
  if (!loop.open()) return 1;
  ControlServer server(loop);
  if (!server.open_listeners()) return 1;
  loop.watch_deadlines(server);
  log_line(paths::kStartLine);
  g_loop_started.store(true);

  // Other threads hand work to the loop through the request bits and its wake descriptor.
  LoopRequests requests(loop);
  loop.on_wake([&requests] { requests.handle(loop_request_take()); });
  loop_request_set_fd(loop.wake_fd());
  loop_request_kick_if_pending();

  start_detached(startup_thread);
  start_detached(boot_thread);

  const bool served = loop.run(g_running);

  loop_request_set_fd(-1);
  server.close_all();
  requests.close_schedule();
  // Policy threads first, then the workers, which run what is still queued.
  PolicySupervisor::instance().stop_all();
  TaskRunner::instance().shutdown();
  // Notifications still on their way (the greeting, a task's result) get a moment to finish.
  Notifier::wait_idle(3000);
  if (g_received_signal == SIGTERM) log_line(paths::kShutdownLine);
  return served && g_received_signal != 0 ? 0 : 1;
}

}  // namespace tidyd
