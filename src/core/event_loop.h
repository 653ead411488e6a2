// The daemon's main thread: one epoll set, the wake descriptor for hand-offs from other threads,
// and the dispatch of control and timer events. Nothing slow runs here.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace tidyd {

// Process-wide flags written by the SIGTERM handler (lock-free atomics: safe there, and read by
// task threads that must end their waits when the daemon stops).
extern std::atomic<int> g_running;
extern std::atomic<int> g_received_signal;
static_assert(std::atomic<int>::is_always_lock_free);

class EventLoop;

// What the daemon plugs into the loop. Core knows no subsystem; src/daemon fills these in.
struct LoopHooks {
  // Opens and registers the control endpoints; false ends the start with status 1.
  std::function<bool(EventLoop&)> open_endpoints;
  // Logged once the endpoints are open.
  std::function<void()> log_start_line;
  // Events whose data is not a core descriptor (listeners and connection tags).
  std::function<void(uint64_t data, uint32_t events)> on_event;
  // Smallest output deadline in ms (-1: none); closes connections whose deadline passed.
  std::function<int()> next_timeout_ms;
  // Closes every connection and listener at tear-down.
  std::function<void()> close_endpoints;
  // Start-up thread body (SELinux rules, migration, summary, first schedule build, ...).
  std::function<void()> startup;
  // Run by the boot-wait thread after boot completed and storage is ready (before 0x20).
  std::function<void()> after_boot;
  // Handler of one request bit other than 0x20, called in the loop's fixed order.
  std::function<void(uint32_t bit)> on_request;
  // Starts the services (request 0x20), on a short-lived thread.
  std::function<void()> start_services;
  // The schedule's timer descriptor (-1 when none) and its handler.
  std::function<int()> schedule_timer_fd;
  std::function<void()> on_schedule_timer;
  // Tear-down of the schedule timer.
  std::function<void()> close_schedule;
};

class EventLoop {
 public:
  explicit EventLoop(LoopHooks hooks) : hooks_(std::move(hooks)) {}
  ~EventLoop();

  // Start-up, loop, tear-down: 0 after a signal, 1 on a start-up failure or a failed wait.
  int run();

  int epoll_fd() const { return epfd_; }
  bool add(int fd, uint32_t events, uint64_t data);
  bool modify(int fd, uint32_t events, uint64_t data);
  void remove(int fd);

 private:
  void handle_wake();
  void start_threads();

  LoopHooks hooks_;
  int epfd_ = -1;
  int wake_fd_ = -1;
};

// Takes the single-instance lock (kept open for the process life). False: the start must fail.
bool take_instance_lock();

// Blocks until the system reports boot completion and the storage path exists.
void wait_for_boot();

}  // namespace tidyd
