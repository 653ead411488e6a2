#include "core/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/fileio.h"

namespace tidyd {

std::atomic<int> g_running{1};
std::atomic<int> g_received_signal{0};

namespace {

constexpr int kMaxEvents = 64;

uint64_t event_data(int fd, uint32_t serial) { return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd); }

}  // namespace

bool EventLoop::open() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  // Without a wake descriptor the loop still serves; hand-offs then wait for the next event.
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = event_data(wake_.get(), 0);
  if (wake_ && epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) wake_.reset();
  return true;
}

bool EventLoop::add(int fd, uint32_t events, Owner& owner) {
  if (fd < 0) return false;
  if (registered_.size() <= static_cast<size_t>(fd)) registered_.resize(static_cast<size_t>(fd) + 1);
  // Serial 0 is the wake descriptor's.
  if (++serial_ == 0) ++serial_;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = event_data(fd, serial_);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  registered_[static_cast<size_t>(fd)] = {&owner, serial_};
  return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
  if (fd < 0 || static_cast<size_t>(fd) >= registered_.size() || !registered_[static_cast<size_t>(fd)].owner) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = event_data(fd, registered_[static_cast<size_t>(fd)].serial);
  return epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= registered_.size()) return;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  registered_[static_cast<size_t>(fd)] = {};
}

void EventLoop::watch_deadlines(Owner& owner) {
  if (std::find(deadline_owners_.begin(), deadline_owners_.end(), &owner) == deadline_owners_.end())
    deadline_owners_.push_back(&owner);
}

long long EventLoop::fire_deadlines(long long now) {
  long long nearest = 0;
  for (Owner* o : deadline_owners_) {
    long long d = o->next_deadline_ns();
    if (d != 0 && d <= now) {
      o->on_deadline(now);
      d = o->next_deadline_ns();
    }
    if (d != 0 && (nearest == 0 || d < nearest)) nearest = d;
  }
  return nearest;
}

int EventLoop::timeout_for(int timeout_ms) {
  const long long now = mono_ns();
  const long long nearest = fire_deadlines(now);
  if (nearest == 0) return timeout_ms;
  const long long ms = std::min<long long>(std::max(0LL, (nearest - now + 999999) / 1000000), INT_MAX);
  return timeout_ms < 0 ? static_cast<int>(ms) : std::min(timeout_ms, static_cast<int>(ms));
}

void EventLoop::drain_wake() {
  uint64_t count;
  (void)!read(wake_.get(), &count, sizeof count);
  if (wake_handler_) wake_handler_();
}

void EventLoop::dispatch(const epoll_event& ev) {
  const int fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
  const uint32_t serial = static_cast<uint32_t>(ev.data.u64 >> 32);
  if (serial == 0) {
    if (fd == wake_.get()) drain_wake();
    return;
  }
  if (static_cast<size_t>(fd) >= registered_.size()) return;
  const Registration r = registered_[static_cast<size_t>(fd)];
  // A descriptor removed (or removed and reused) earlier in this batch: its event is stale.
  if (r.owner && r.serial == serial) r.owner->on_ready(fd, ev.events);
}

bool EventLoop::run_once(int timeout_ms) {
  epoll_event events[kMaxEvents];
  int n = epoll_wait(epoll_.get(), events, kMaxEvents, timeout_for(timeout_ms));
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) dispatch(events[i]);
  if (n == 0) fire_deadlines(mono_ns());  // the wait ended at a deadline
  return true;
}

bool EventLoop::run(const std::atomic<int>& running) {
  while (running.load()) {
    if (!run_once(-1)) return false;
  }
  return true;
}

}  // namespace tidyd
