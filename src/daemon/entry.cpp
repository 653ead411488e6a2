#include "daemon/entry.h"

#include <signal.h>
#include <unistd.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "control/control_server.h"
#include "notify/notifier.h"
#include "control/selinux.h"
#include "core/client.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/policy_supervisor.h"
#include "core/schedule.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/task_runner.h"
#include "daemon/protocol_wiring.h"
#include "daemon/register_tasks.h"
#include "f2fs/f2fs_saved_run.h"
#include "platform/properties.h"

namespace tidyd {
namespace {

void on_sigterm(int sig) {
  g_received_signal = sig;
  g_running = 0;
}

// Anti-debugging: no core dumps and no ptrace attach by other users' processes. Verified after
// the call, so a kernel that ignores it stops the start.
bool harden_process() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

void install_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the loop's wait must end with EINTR
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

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
}

struct Daemon {
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<ControlServer> server;
  std::unique_ptr<Schedule> schedule;

  void on_request(uint32_t bit) {
    switch (bit) {
      case kReqGlobalSettings: apply_global_settings(); break;
      case kReqRules: reload_rules(); break;
      case kReqMemory: PolicySupervisor::instance().reevaluate_memory(); break;
      case kReqRedirect: PolicySupervisor::instance().reevaluate_redirect(); break;
      case kReqCompile: PolicySupervisor::instance().reevaluate_compile(); break;
      case kReqSchedule:
        if (!schedule) {
          schedule = std::make_unique<Schedule>(loop->epoll_fd());
          set_loop_schedule(schedule.get());
        }
        schedule->rebuild_schedule();
        break;
      default: break;
    }
  }

  int run() {
    LoopHooks h;
    h.open_endpoints = [this](EventLoop& l) {
      server = std::make_unique<ControlServer>(l);
      return server->open_listeners();
    };
    h.log_start_line = [] { log_line(paths::kStartLine); };
    h.on_event = [this](uint64_t data, uint32_t events) { server->on_event(data, events); };
    h.next_timeout_ms = [this] { return server ? server->next_timeout_ms() : -1; };
    h.close_endpoints = [this] {
      if (server) server->close_all();
    };
    h.startup = startup_thread;
    h.on_request = [this](uint32_t bit) { on_request(bit); };
    h.start_services = ensure_started;
    h.schedule_timer_fd = [this] { return schedule ? schedule->timer_fd() : -1; };
    h.on_schedule_timer = [this] {
      if (schedule) schedule->on_timer();
    };
    h.close_schedule = [this] {
      set_loop_schedule(nullptr);
      schedule.reset();
    };
    loop = std::make_unique<EventLoop>(std::move(h));
    return loop->run();
  }
};

int run_daemon() {
  if (!harden_process()) return 1;
  install_signals();
  platform::set_property_dir(paths::host(paths::kPropertyDir));
  register_daemon_components();
  wire_protocol();
  Daemon d;
  int status = d.run();
  // Policy threads first, then the workers, which run what is still queued.
  PolicySupervisor::instance().stop_all();
  TaskRunner::instance().shutdown();
  // Notifications still on their way (the greeting, a task's result) get a moment to finish.
  Notifier::wait_idle(3000);
  if (g_received_signal == SIGTERM) log_line(paths::kShutdownLine);
  return status;
}

}  // namespace

int process_main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], paths::kClientWord.data(), 6) == 0) return run_client();
  if (argc > 1 && argv[1][0] == '-') {
    std::fprintf(stderr, "unknown option: %s\n", argv[1]);
    return 2;
  }
  // Detached threads (the boot wait, a late notification) may still run: leave without running
  // the destructors of objects they could be using.
  int status = run_daemon();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tidyd
