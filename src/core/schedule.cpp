#include "core/schedule.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/task_runner.h"
#include "core/task_table.h"
#include "core/time_spec.h"

namespace tidyd {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 604800;
constexpr size_t kListingCap = 768;  // the reply buffer holds 769 bytes with its terminator

ScheduleClock& system_clock() {
  static ScheduleClock clock;
  return clock;
}

std::atomic<Schedule*> g_loop_schedule{nullptr};

// The standard heap functions keep the greatest element in front, so comparing by "later" puts the
// earliest entry at heap_[0].
bool entry_later(const ScheduleEntry& a, const ScheduleEntry& b) { return a.due > b.due; }

// FNV-1a over the switch and time values of the twelve tasks, so that saving an unrelated key
// leaves the heap alone.
uint64_t settings_signature(std::string_view text) {
  uint64_t h = 0x14650fb0739d0383ull;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  // A missing key mixes a marker byte while an empty value mixes none, so the two hash
  // differently. The closing zero keeps neighbours apart: "1" then "23" is not "12" then "3".
  auto mix_value = [&](std::string_view key, unsigned char absent) {
    std::optional<std::string_view> v = config_get(text, key);
    if (v) {
      for (char c : *v) mix(static_cast<unsigned char>(c));
    } else {
      mix(absent);
    }
    mix(0);
  };
  for (uint64_t i = 1; i <= 12; ++i) {
    for (int b = 0; b < 8; ++b) mix(static_cast<unsigned char>(i >> (8 * b)));
    mix_value(kScheduleKeys[i - 1].switch_key, 0xFF);
    mix_value(kScheduleKeys[i - 1].time_key, 0xFE);
  }
  return h;
}

std::string spec_text(uint32_t spec) {
  if (spec_is_interval(spec)) return std::to_string(spec_minutes(spec));
  std::string hm = std::to_string(spec_hour(spec)) + ":" + std::to_string(spec_minute(spec));
  if (spec_is_weekly(spec)) return std::to_string(spec_weekday(spec)) + " " + hm;
  return hm;
}

}  // namespace

bool ScheduleClock::wall_now(timespec& ts) { return clock_gettime(CLOCK_REALTIME, &ts) == 0; }

int ScheduleClock::utc_offset() { return utc_offset_seconds(); }

int ScheduleClock::timer_create() {
  // The boot-time clock also counts while the device is suspended, so a relative wait does not
  // stretch by the time slept.
  return timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
}

bool ScheduleClock::timer_arm(int fd, const timespec& after) {
  itimerspec its{};
  its.it_value = after;
  return timerfd_settime(fd, 0, &its, nullptr) == 0;
}

uint64_t ScheduleClock::timer_read(int fd) {
  uint64_t n = 0;
  ssize_t r;
  do {
    r = read(fd, &n, sizeof n);
  } while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(sizeof n) ? n : 0;
}

int64_t next_due(const ScheduleEntry& e, int64_t now, int utc_offset) {
  const uint32_t spec = e.spec;
  if (spec_is_interval(spec)) return now + static_cast<int64_t>(spec_minutes(spec)) * 60;
  const bool weekly = spec_is_weekly(spec);
  const time_t local = static_cast<time_t>(now + utc_offset);
  tm t;
  if (!gmtime_r(&local, &t)) return now + (weekly ? kWeek : kDay);
  const int64_t hour = spec_hour(spec), minute = spec_minute(spec);
  const int64_t today_at = now - (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) + hour * 3600 + minute * 60;
  if (!weekly) return today_at > now ? today_at : today_at + kDay;
  const int day = spec_weekday(spec);
  const int today = t.tm_wday == 0 ? 7 : t.tm_wday;
  const int ahead = day - today + (day < today ? 7 : 0);
  const int64_t candidate = today_at + ahead * kDay;
  return candidate > now ? candidate : candidate + kWeek;
}

Schedule::Schedule(EventLoop* loop, ScheduleClock* clock, ScheduleActions actions)
    : loop_(loop), clock_(clock ? clock : &system_clock()), actions_(std::move(actions)) {
  if (!actions_.queue_task) {
    actions_.queue_task = [](int index) {
      ensure_started();
      TaskRunner::instance().enqueue_one(task_code(kScheduleKeys[index].task));
    };
  }
  if (!actions_.daily_reset) actions_.daily_reset = [] { daily_reset(); };
}

Schedule::~Schedule() {
  Schedule* self = this;
  // Clears the global pointer only while it still names this object, so a schedule registered
  // later stays. The copy is needed because a failed exchange overwrites its first argument.
  g_loop_schedule.compare_exchange_strong(self, nullptr);
  drop_timer();
}

bool Schedule::now_seconds(int64_t& now) {
  timespec ts;
  if (!clock_->wall_now(ts)) return false;
  now = ts.tv_sec;
  return true;
}

void Schedule::push(const ScheduleEntry& e) {
  if (count_ >= kScheduleCapacity) return;  // each task index occurs once: cannot happen
  heap_[count_++] = e;
  std::push_heap(heap_, heap_ + count_, entry_later);
}

ScheduleEntry Schedule::pop() {
  std::pop_heap(heap_, heap_ + count_, entry_later);
  return heap_[--count_];
}

void Schedule::rebuild_schedule() {
  std::string text;
  // An unreadable settings file leaves the current heap and timer as they are.
  if (read_file_capped(paths::kMainSettings, text) != 0) return;
  const uint64_t sig = settings_signature(text);
  if (built_ && sig == signature_) {
    // Equal settings need no new heap, but an earlier failure may have left no timer, so this is
    // where it is retried.
    if (!timer_.valid()) arm_schedule_timer();
    return;
  }
  // These pointers lead into heap_, which is why the new entries are gathered in `fresh` and heap_
  // is refilled only once all due times are settled.
  const ScheduleEntry* old[kScheduleCapacity] = {};
  for (int i = 0; i < count_; ++i)
    if (heap_[i].task >= 0 && heap_[i].task < kScheduleCapacity) old[heap_[i].task] = &heap_[i];
  int64_t now = -1;
  now_seconds(now);
  const int offset = clock_->utc_offset();
  ScheduleEntry fresh[kScheduleCapacity];
  int n = 0;
  auto add = [&](int32_t index, uint32_t spec) {
    ScheduleEntry e{0, index, spec};
    // An unchanged entry keeps its due time, so saving the settings does not postpone it.
    e.due = (old[index] && old[index]->spec == spec) ? old[index]->due : next_due(e, now, offset);
    fresh[n++] = e;
  };
  for (int i = 0; i < 12; ++i) {
    // A task that is off, or whose time is missing or unparsable, gets no entry; the daily reset
    // below is added regardless.
    if (!task_enabled(text, i)) continue;
    std::optional<std::string_view> value = config_get(text, kScheduleKeys[i].time_key);
    uint32_t spec = 0;
    if (value && parse_time_spec(*value, spec)) add(i, spec);
  }
  add(kDailyResetIndex, kDailyResetSpec);
  count_ = 0;
  for (int i = 0; i < n; ++i) push(fresh[i]);
  signature_ = sig;
  built_ = true;
  arm_schedule_timer();
}

void Schedule::drop_timer() {
  if (!timer_.valid()) return;
  if (loop_) loop_->remove(timer_.get());
  timer_.reset();
}

void Schedule::arm_schedule_timer() {
  if (count_ == 0) {
    if (timer_.valid()) clock_->timer_arm(timer_.get(), timespec{});
    return;
  }
  bool created = false;
  if (!timer_.valid()) {
    timer_.reset(clock_->timer_create());
    if (!timer_.valid()) return;
    created = true;
  }
  timespec now;
  timespec after{0, 1};  // due now: expire at once
  if (!clock_->wall_now(now)) {
    after = timespec{1, 0};  // try again shortly rather than spin
  } else {
    const int64_t d = heap_[0].due - now.tv_sec;
    // Expire exactly when the root's second begins.
    if (d >= 1) after = now.tv_nsec == 0 ? timespec{d, 0} : timespec{d - 1, 1'000'000'000 - now.tv_nsec};
  }
  if (!clock_->timer_arm(timer_.get(), after)) {
    drop_timer();  // the next rebuild creates it again
    return;
  }
  if (created && loop_ && !loop_->add(timer_.get(), EPOLLIN, *this)) timer_.reset();
}

void Schedule::run_entry(const ScheduleEntry& e) {
  if (e.task == kDailyResetIndex) {
    actions_.daily_reset();
  } else if (e.task >= 0 && e.task < 12) {
    actions_.queue_task(e.task);
  }
}

void Schedule::run_due_entries() {
  // An unreadable clock leaves -1, which is below the due times next_due gives, so nothing runs
  // and arming falls back to its one-second retry.
  int64_t now = -1;
  now_seconds(now);
  while (count_ > 0 && heap_[0].due <= now) {
    ScheduleEntry e = pop();
    // The entry is already off the heap, so an exception escaping here would lose it for good.
    try {
      run_entry(e);
    } catch (...) {
      log_line("定时任务执行异常，已保留后续调度");
    }
    // Time is read again after the action, so missed periods collapse into one run: a 10-minute
    // entry due at 1000 but run at 5000 is next due at 5600.
    if (!now_seconds(now)) now = -1;
    e.due = next_due(e, now, clock_->utc_offset());
    push(e);
  }
  arm_schedule_timer();
}

void Schedule::on_timer() {
  if (!timer_.valid()) return;
  // The count must be consumed, since the level-triggered registration would otherwise keep
  // reporting the descriptor as readable.
  if (clock_->timer_read(timer_.get()) != 0) run_due_entries();
}

std::string Schedule::listing() const {
  std::string out;
  for (int i = 0; i < count_; ++i) {
    const ScheduleEntry& e = heap_[i];
    if (e.task < 0 || e.task >= 12) continue;  // the daily reset belongs to no task
    out += kScheduleKeys[e.task].switch_key;
    out += '\t';
    out += std::to_string(e.due);
    out += '\t';
    out += spec_text(e.spec);
    out += '\n';
  }
  // Twelve entries always fit; a listing that did not would not be sent.
  if (out.size() > kListingCap) out.clear();
  return out;
}

Schedule* loop_schedule() { return g_loop_schedule.load(); }

void set_loop_schedule(Schedule* s) { g_loop_schedule.store(s); }

std::string schedule_listing() {
  Schedule* s = loop_schedule();
  return s ? s->listing() : std::string();
}

}  // namespace tidyd
