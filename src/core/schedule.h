// The timed schedule: a min-heap of at most 13 entries (twelve tasks and the daily reset) on the
// wall clock, one boot-time timer armed for the earliest. Lives on the event-loop thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/event_loop.h"
#include "core/time_spec.h"
#include "core/fd.h"

namespace tidyd {

struct ScheduleEntry {
  int64_t due = 0;     // wall-clock seconds
  int32_t task = 0;    // 0..11 schedulable task index, kDailyResetIndex for the daily reset
  uint32_t spec = 0;   // time spec word (interval, daily or weekly)
};

inline constexpr int32_t kDailyResetIndex = 12;
inline constexpr uint32_t kDailyResetSpec = kSpecDaily;  // daily at 00:00 (hour and minute 0)
inline constexpr int kScheduleCapacity = 13;

// Wall clock, time-zone offset and timer, in one seam so tests can drive time without waiting.
class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  // Current wall-clock time; false when the clock cannot be read.
  virtual bool wall_now(timespec& ts);
  // Offset of local time from UTC in seconds (the process-wide cached one).
  virtual int utc_offset();
  // A new timer descriptor (boot-time clock, non-blocking, close-on-exec), or -1.
  virtual int timer_create();
  // One-shot relative expiry after `after`; all zero disarms.
  virtual bool timer_arm(int fd, const timespec& after);
  // Consumes the expiry count (8 bytes); 0 when nothing could be read.
  virtual uint64_t timer_read(int fd);
};

// What a due entry does. Defaults: a task calls ensure_started() and queues its code; the reset
// entry calls daily_reset().
struct ScheduleActions {
  std::function<void(int task_index)> queue_task;
  std::function<void()> daily_reset;
};

// Next due time of `entry` strictly after `now` (wall seconds), local time from `utc_offset`.
int64_t next_due(const ScheduleEntry& entry, int64_t now, int utc_offset);

class Schedule final : public EventLoop::Owner {
 public:
  // The timer is registered with `loop` (null: never dispatched, for tests that fire it by hand).
  // `clock` defaults to the real clocks and must outlive the schedule.
  explicit Schedule(EventLoop* loop, ScheduleClock* clock = nullptr, ScheduleActions actions = {});
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Loop request 0x02: rebuilds the heap from the main settings if they changed, then arms.
  void rebuild_schedule();
  // The timer descriptor is readable: consume the expiry count and run the due entries.
  void on_timer();
  void on_ready(int, uint32_t) override { on_timer(); }
  // Runs every entry whose due time has come, reschedules each once, re-arms.
  void run_due_entries();
  void arm_schedule_timer();

  int timer_fd() const { return timer_.get(); }  // -1 until first armed
  int size() const { return count_; }
  const ScheduleEntry* entries() const { return heap_; }  // heap storage order

  // The "SCHEDULE_NEXT" reply.
  std::string listing() const;

 private:
  bool now_seconds(int64_t& now);
  void push(const ScheduleEntry& e);
  ScheduleEntry pop();
  void run_entry(const ScheduleEntry& e);
  void drop_timer();

  EventLoop* loop_;
  ScheduleClock* clock_;
  ScheduleActions actions_;
  ScheduleEntry heap_[kScheduleCapacity];
  int count_ = 0;
  Fd timer_;
  bool built_ = false;
  uint64_t signature_ = 0;
};

// The loop's schedule (nullptr until the loop has one); only the loop thread uses it.
Schedule* loop_schedule();
void set_loop_schedule(Schedule* s);

// The listing of the loop's schedule; empty when there is none.
std::string schedule_listing();

}  // namespace tidyd
