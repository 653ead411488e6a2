/*
 * Runs the daemon's main thread: one epoll loop that hands wake-ups, the schedule timer and
 * endpoint events to the hooks. run takes the instance lock first, then opens the endpoints, sets
 * up the wake descriptor and starts two detached threads, one for the startup hook and one that
 * waits for boot. The boot thread reaches the loop by posting a request bit, which handle_wake
 * turns into a service start on yet another thread, so slow work normally stays off the loop.
 */
#include "core/event_loop.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "platform/properties.h"

namespace tidyd {

std::atomic<int> g_running{1};
std::atomic<int> g_received_signal{0};

namespace {

std::atomic<bool> g_services_starting{false};
int g_lock_fd = -1;

// The order in which request bits are handled (0x20 first, schedule last).
constexpr uint32_t kRequestOrder[] = {kReqStartServices, kReqGlobalSettings, kReqRules, kReqMemory,
                                      kReqRedirect, kReqCompile, kReqSchedule};

// Pid 0 means the calling thread, so the service thread widens its own mask and the loop thread
// keeps its own. Configured processors are counted, which includes those offline at the moment.
void widen_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = sysconf(_SC_NPROCESSORS_CONF);
  for (long i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

bool path_exists(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0;
}

void wait_for_path() {
  const std::string target = paths::host(paths::kBootWaitPath);
  if (path_exists(target)) return;
  Fd ino(inotify_init1(IN_CLOEXEC));
  if (ino && inotify_add_watch(ino.get(), paths::host(paths::kBootWaitDir).c_str(),
                               IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
    ino.reset();
  // The path is tested again after the watch is in place, so a creation between the first test and
  // the watch is not missed. Without a usable watch the loop falls back to a test every 250 ms.
  while (!path_exists(target)) {
    if (ino) {
      // A one-second cap covers a watch set up after the directory itself was replaced.
      pollfd p{ino.get(), POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char buf[4096];
        if (read(ino.get(), buf, sizeof buf) < 0 && errno != EINTR) ino.reset();
      }
    } else {
      usleep(250 * 1000);
    }
  }
}

}  // namespace

bool take_instance_lock() {
  std::string path = paths::host(paths::kLockFile);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_line("无法创建单例锁文件");
    return false;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A POSIX record lock belongs to the process and is dropped when any descriptor of the file is
  // closed, so nothing else in the daemon may open and close the lock file.
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    close(fd);
    log_line(paths::kAlreadyRunningLine);
    return false;
  }
  g_lock_fd = fd;  // held until the process ends; the lock goes with it
  // Emptied first, because a shorter pid would leave old digits behind: 99 written over 12345
  // would read as 99 followed by a line with 45.
  if (ftruncate(fd, 0) == 0) {
    char pid[32];
    int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    (void)!pwrite(fd, pid, static_cast<size_t>(n), 0);
  }
  return true;
}

void wait_for_boot() {
  const std::string_view prop = paths::kBootProperty;
  std::optional<std::string> v;
  while (!(v = platform::property_get(prop))) usleep(200 * 1000);
  while (*v != "1") {
    auto next = platform::property_wait_change(prop, *v, -1);
    if (next) v = next;
  }
  wait_for_path();
}

EventLoop::~EventLoop() {
  if (epfd_ >= 0) close(epfd_);
}

bool EventLoop::add(int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool EventLoop::modify(int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

// If a thread cannot be created, its work runs here instead; for the boot part that holds back the
// event loop until boot has completed.
void EventLoop::start_threads() {
  try {
    std::thread([startup = hooks_.startup] {
      try {
        if (startup) startup();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    if (hooks_.startup) hooks_.startup();
  }
  auto boot = [after = hooks_.after_boot] {
    wait_for_boot();
    post_loop_request(kReqStartServices);
    if (after) after();
  };
  try {
    std::thread([boot] {
      try {
        boot();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    boot();
  }
}

void EventLoop::handle_wake() {
  uint64_t count;
  (void)!read(wake_fd_, &count, sizeof count);
  // Taken after the counter is drained: a write to the eventfd from then on wakes the loop again,
  // at worst to find no bits left.
  uint32_t bits = loop_request_take();
  for (uint32_t bit : kRequestOrder) {
    if (!(bits & bit)) continue;
    if (bit != kReqStartServices) {
      if (hooks_.on_request) hooks_.on_request(bit);
      continue;
    }
    bool expected = false;
    // One service start at a time: a request that comes while the flag is set is dropped, not
    // queued.
    if (!hooks_.start_services || !g_services_starting.compare_exchange_strong(expected, true)) continue;
    try {
      std::thread([start = hooks_.start_services] {
        widen_affinity();
        try {
          start();
        } catch (...) {
        }
        // Reached after an exception too, since the inner catch swallows it; otherwise no later
        // start could run.
        g_services_starting.store(false);
      }).detach();
    } catch (...) {
      g_services_starting.store(false);
      hooks_.start_services();
    }
  }
}

int EventLoop::run() {
  // Comes before everything else, so a second instance leaves without touching the endpoints.
  if (!take_instance_lock()) return 1;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return 1;
  if (!hooks_.open_endpoints || !hooks_.open_endpoints(*this)) return 1;
  if (hooks_.log_start_line) hooks_.log_start_line();
  g_loop_started.store(true);

  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Events are told apart by their data value, here the descriptor number, so an endpoint must not
  // register with a value equal to the wake or timer descriptor.
  if (wake_fd_ >= 0 && !add(wake_fd_, EPOLLIN, static_cast<uint64_t>(wake_fd_))) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  loop_request_set_fd(wake_fd_);
  loop_request_kick_if_pending();
  start_threads();

  int status = 0;
  epoll_event events[16];
  while (g_running) {
    int timeout = hooks_.next_timeout_ms ? hooks_.next_timeout_ms() : -1;
    int n = epoll_pwait(epfd_, events, 16, timeout, nullptr);
    if (n < 0) {
      // A signal that interrupts the wait leads back to the g_running test, which is how a handler
      // that clears it ends the loop.
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t data = events[i].data.u64;
      // Asked anew for each event, because a handler earlier in the batch may have changed the
      // timer descriptor.
      int timer = hooks_.schedule_timer_fd ? hooks_.schedule_timer_fd() : -1;
      if (wake_fd_ >= 0 && data == static_cast<uint64_t>(wake_fd_)) {
        handle_wake();
      } else if (timer >= 0 && data == static_cast<uint64_t>(timer)) {
        if (hooks_.on_schedule_timer) hooks_.on_schedule_timer();
      } else if (hooks_.on_event) {
        hooks_.on_event(data, events[i].events);
      }
    }
  }

  if (hooks_.close_endpoints) hooks_.close_endpoints();
  if (hooks_.close_schedule) hooks_.close_schedule();
  close(epfd_);
  epfd_ = -1;
  if (status != 0) return 1;
  // Status 0 needs both a loop that ended without a wait error and a recorded signal; clearing
  // g_running alone gives 1.
  return g_received_signal != 0 ? 0 : 1;
}

}  // namespace tidyd
