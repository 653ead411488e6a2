// One epoll set, its wake descriptor and the dispatch of ready descriptors and passed deadlines
// to their owners. The loop knows nothing of what it serves: the daemon's start-up sequence
// (src/daemon/startup.cpp) registers the owners. Only the thread that runs it touches it.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/fd.h"

namespace tidyd {

// Process-wide flags written by the SIGTERM handler (lock-free atomics: safe there, and read by
// task threads that must end their waits when the daemon stops).
extern std::atomic<int> g_running;
extern std::atomic<int> g_received_signal;
static_assert(std::atomic<int>::is_always_lock_free);

class EventLoop {
 public:
  // What owns registered descriptors, or deadlines, or both.
  class Owner {
   public:
    virtual void on_ready(int fd, uint32_t events) = 0;
    // The nearest deadline on the monotonic clock in ns, 0 when none.
    virtual long long next_deadline_ns() { return 0; }
    // Called once a deadline has passed; `now` is the monotonic clock.
    virtual void on_deadline(long long now) {}

   protected:
    ~Owner() = default;
  };

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The epoll set and the wake descriptor; false when the set cannot be made.
  bool open();
  bool add(int fd, uint32_t events, Owner& owner);
  bool modify(int fd, uint32_t events);
  // Events already fetched for `fd` are dropped, so its number may be reused at once.
  void remove(int fd);
  // Asks `owner` for its deadlines before every wait.
  void watch_deadlines(Owner& owner);

  // The eventfd other threads write to wake the loop (-1 when it could not be made), and what
  // runs on the loop when they do.
  int wake_fd() const { return wake_.get(); }
  void on_wake(std::function<void()> handler) { wake_handler_ = std::move(handler); }

  // One wait of at most `timeout_ms` (-1: none), shortened by the deadlines, then the dispatch.
  // False when the wait failed.
  bool run_once(int timeout_ms);
  // Until `running` reads 0; false when a wait failed.
  bool run(const std::atomic<int>& running);

 private:
  struct Registration {
    Owner* owner = nullptr;
    uint32_t serial = 0;
  };
  long long fire_deadlines(long long now);  // gives the nearest deadline still ahead
  int timeout_for(int timeout_ms);
  void dispatch(const epoll_event& ev);
  void drain_wake();

  Fd epoll_;
  Fd wake_;
  std::function<void()> wake_handler_;
  std::vector<Registration> registered_;  // by descriptor number
  std::vector<Owner*> deadline_owners_;
  uint32_t serial_ = 0;
};

}  // namespace tidyd
