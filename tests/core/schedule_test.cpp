/*
 * Checks when scheduled tasks fall due, how the timer is armed for them and what a settings change
 * does to them. A test writes the main settings and calls rebuild_schedule(), which turns them
 * into entries and arms the timer; moving the fake clock and firing the timer then runs whatever
 * is due through the recording actions. The timer descriptor exists only after a rebuild that
 * found settings, so that call must come before fire_at(). Times are wall seconds counted from one
 * fixed Wednesday at UTC+8.
 */
#include "core/schedule.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/data_root.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/time_spec.h"

namespace tidyd {
namespace {

constexpr int kOffset = 8 * 3600;                      // UTC+8
constexpr int64_t kWedMidnight = 1797350400;           // Wednesday 2026-12-16 00:00 local
constexpr int64_t kWed0300 = kWedMidnight + 3 * 3600;  // Wednesday 03:00 local
constexpr int64_t kDay = 86400;

// Day 0 is that Wednesday, so day 4 is Sunday and day 5 the next Monday.
int64_t local(int day, int hour, int minute) { return kWedMidnight + day * kDay + hour * 3600 + minute * 60; }

// Wall clock, offset and timer under the test's control. The "timer" is an eventfd, so the
// schedule registers and reads it like the real one while the test decides when it fires.
class TestClock : public ScheduleClock {
 public:
  int64_t sec = kWed0300;
  long nsec = 0;
  // Each delay the schedule asked for, relative to now, oldest first.
  std::vector<timespec> arms;

  bool wall_now(timespec& ts) override {
    ts = timespec{sec, nsec};
    return true;
  }
  int utc_offset() override { return kOffset; }
  int timer_create() override { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  bool timer_arm(int, const timespec& after) override {
    arms.push_back(after);
    return true;
  }
};

// Member order matters: the schedule holds pointers to the loop and the clock, so it is declared
// last, built after them and destroyed before them.
struct Sched {
  test::DataRoot root;
  TestClock clock;
  EventLoop loop;
  bool opened = loop.open();
  std::vector<std::pair<int, int64_t>> queued;  // task index, wall second
  int resets = 0;
  bool throw_next = false;
  Schedule s{&loop, &clock,
             ScheduleActions{[this](int index) {
                               // The exchange clears the flag, so only one run throws, and it
                               // throws before anything is queued.
                               if (std::exchange(throw_next, false)) throw std::runtime_error("entry");
                               queued.emplace_back(index, clock.sec);
                             },
                             [this] { ++resets; }}};

  void settings(std::string_view text) { root.write(paths::kMainSettings, text); }
  // Moves the clock to `t` and lets the timer fire as the loop would see it.
  void fire_at(int64_t t) {
    clock.sec = t;
    uint64_t one = 1;
    // Makes the eventfd readable, as an expired timer would be. A failed ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_EQ(write(s.timer_fd(), &one, sizeof one), 8);
    s.on_timer();
  }
  // Returns -1 when the task has no entry, which the tests use to show that it is not scheduled.
  int64_t due_of(int index) const {
    for (int i = 0; i < s.size(); ++i)
      if (s.entries()[i].task == index) return s.entries()[i].due;
    return -1;
  }
};

uint32_t spec_of(const char* text) {
  uint32_t w = 0;
  EXPECT_TRUE(parse_time_spec(text, w)) << text;
  return w;
}

TEST(Schedule, NextDueForEachKind) {
  struct Case {
    const char* spec;
    int64_t now;
    int offset;
    int64_t due;
  } cases[] = {
      {"30", kWed0300, kOffset, kWed0300 + 1800},
      {"2:30", kWed0300, kOffset, local(1, 2, 30)},     // passed today: tomorrow
      {"3:00", kWed0300, kOffset, local(1, 3, 0)},      // exactly now is not later than now
      {"23:59", kWed0300, kOffset, local(0, 23, 59)},
      {"3 2:30", kWed0300, kOffset, local(7, 2, 30)},   // set on Wednesday 03:00: a week later
      {"3 2:30", local(0, 2, 0), kOffset, local(0, 2, 30)},
      {"1 0:00", kWed0300, kOffset, local(5, 0, 0)},    // next Monday
      {"7 23:59", kWed0300, kOffset, local(4, 23, 59)},  // Sunday
      {"15:00", kWed0300, -5 * 3600, kWed0300 + 3600},  // 14:00 at UTC-5
  };
  // A bare number is minutes from now; a leading digit is the weekday, 1 for Monday to 7 for
  // Sunday.
  for (const Case& c : cases) {
    ScheduleEntry e{0, 0, spec_of(c.spec)};
    EXPECT_EQ(next_due(e, c.now, c.offset), c.due) << c.spec << " at " << c.now;
  }
}

TEST(Schedule, IntervalRunsEveryPeriodWithTimerAtTheDueSecond) {
  Sched t;
  t.settings("清理垃圾=1\n垃圾时间=30\n");
  t.clock.nsec = 250'000'000;
  t.s.rebuild_schedule();
  ASSERT_EQ(t.s.size(), 2);  // the task and the daily reset
  EXPECT_EQ(t.due_of(2), kWed0300 + 1800);
  ASSERT_GE(t.s.timer_fd(), 0);
  ASSERT_FALSE(t.clock.arms.empty());
  // It is 03:00:00.25 and the entry is due at 03:30:00, so 1799.75 s remain. Ignoring the fraction
  // would fire the timer a quarter of a second late.
  EXPECT_EQ(t.clock.arms.back().tv_sec, 1799);
  EXPECT_EQ(t.clock.arms.back().tv_nsec, 750'000'000);

  // The loop hands the expired timer to the schedule.
  ASSERT_TRUE(t.opened);
  uint64_t one = 1;
  ASSERT_EQ(write(t.s.timer_fd(), &one, sizeof one), 8);
  t.clock.sec = kWed0300 + 1799;  // early expiry: nothing is due yet
  ASSERT_TRUE(t.loop.run_once(0));
  EXPECT_TRUE(t.queued.empty());
  ASSERT_EQ(write(t.s.timer_fd(), &one, sizeof one), 8);
  t.clock.sec = kWed0300 + 1800;
  ASSERT_TRUE(t.loop.run_once(0));
  ASSERT_EQ(t.queued.size(), 1u);

  t.fire_at(kWed0300 + 3600);
  EXPECT_EQ(t.queued, (std::vector<std::pair<int, int64_t>>{{2, kWed0300 + 1800}, {2, kWed0300 + 3600}}));
  EXPECT_EQ(t.due_of(2), kWed0300 + 5400);

  struct Arm {
    int64_t now;
    long nsec;
    timespec after;
  } arms[] = {
      {kWed0300 + 3600, 0, {1800, 0}},
      {kWed0300 + 5399, 999'999'999, {0, 1}},  // less than a second left
      {kWed0300 + 6000, 0, {0, 1}},            // overdue: at once
  };
  for (const Arm& a : arms) {
    t.clock.sec = a.now;
    t.clock.nsec = a.nsec;
    t.s.arm_schedule_timer();
    EXPECT_EQ(t.clock.arms.back().tv_sec, a.after.tv_sec) << a.now << "." << a.nsec;
    EXPECT_EQ(t.clock.arms.back().tv_nsec, a.after.tv_nsec) << a.now << "." << a.nsec;
  }
}

TEST(Schedule, ListingHoldsExactlyTheEnabledValidlyTimedTasks) {
  Sched t;
  t.settings(
      "清理垃圾=1\n垃圾时间=30\n"
      "微信清理=开启\n微信时间=3   2:30\n"
      "归类时间=23:59\n"                 // no switch key: classification is on by default
      "QQ清理=1\nQQ时间=25:00\n"         // invalid time
      "短视频清理=0\n短视频时间=10\n"    // switched off
      "扫描清理=1\n");                   // no time key
  t.s.rebuild_schedule();
  set_loop_schedule(&t.s);
  EXPECT_EQ(t.due_of(4), local(7, 2, 30));
  EXPECT_EQ(t.due_of(9), local(0, 23, 59));

  std::string expected;
  for (int i = 0; i < t.s.size(); ++i) {
    const ScheduleEntry& e = t.s.entries()[i];
    const char* line = e.task == 2 ? "清理垃圾\t%lld\t30\n"
                       : e.task == 4 ? "微信清理\t%lld\t3 2:30\n"
                       : e.task == 9 ? "文件归类\t%lld\t23:59\n"
                                     : nullptr;
    // The expected text follows the order of the entries, so the test does not fix an order; the
    // reset has no line in it.
    if (e.task == kDailyResetIndex) continue;
    ASSERT_NE(line, nullptr) << "unexpected task " << e.task;
    char buf[64];
    snprintf(buf, sizeof buf, line, static_cast<long long>(e.due));
    expected += buf;
  }
  // Three tasks and the daily reset; the invalid, switched-off and untimed ones add nothing.
  EXPECT_EQ(t.s.size(), 4);
  EXPECT_EQ(schedule_listing(), expected);
  // Unregisters the schedule before the local object behind the pointer is destroyed.
  set_loop_schedule(nullptr);
  EXPECT_EQ(schedule_listing(), "");
}

TEST(Schedule, InvalidSpecsAreRefusedAndNeverScheduled) {
  Sched t;
  const char* bad[] = {"24:00", "12:60", "0 2:30", "8 2:30", "0", "-5", "abc", "2:30:00", "3 24:00", ""};
  for (const char* v : bad) {
    // A bad value is refused twice: when validated for saving, and again at the rebuild if it is
    // already in the file.
    EXPECT_FALSE(validate_main_setting("垃圾时间", v)) << '"' << v << '"';
    t.settings(std::string("清理垃圾=1\n垃圾时间=") + v + "\n");
    t.s.rebuild_schedule();
    EXPECT_EQ(t.due_of(2), -1) << '"' << v << '"';
    // Only the daily reset is left.
    EXPECT_EQ(t.s.size(), 1);
  }
  EXPECT_TRUE(validate_main_setting("垃圾时间", "+30"));
  t.settings("清理垃圾=1\n垃圾时间=+30\n");
  t.s.rebuild_schedule();
  EXPECT_EQ(t.due_of(2), kWed0300 + 1800);
}

TEST(Schedule, SavingKeepsDueTimesOfUnchangedEntries) {
  Sched t;
  t.settings("清理垃圾=1\n垃圾时间=30\n");
  t.s.rebuild_schedule();
  const size_t arms = t.clock.arms.size();
  t.clock.sec += 600;

  t.settings("通知=1\n清理垃圾=1\n垃圾时间= 30 \n");  // unrelated key, same spec
  t.s.rebuild_schedule();
  EXPECT_EQ(t.due_of(2), kWed0300 + 1800);
  EXPECT_EQ(t.clock.arms.size(), arms);  // nothing rebuilt, nothing re-armed

  t.settings("通知=1\n清理垃圾=1\n垃圾时间=30\n微信清理=1\n微信时间=45\n");
  t.s.rebuild_schedule();
  EXPECT_EQ(t.due_of(2), kWed0300 + 1800);  // kept
  // The new entry counts from the rebuild at 03:10, so it falls due at 03:55, while the old one
  // stays at 03:30.
  EXPECT_EQ(t.due_of(4), kWed0300 + 600 + 45 * 60);
  const int64_t reset_due = t.due_of(kDailyResetIndex);

  t.settings("通知=1\n清理垃圾=1\n垃圾时间=60\n微信清理=1\n微信时间=45\n");
  t.s.rebuild_schedule();
  EXPECT_EQ(t.due_of(2), kWed0300 + 600 + 3600);  // a changed spec counts from the rebuild
  EXPECT_EQ(t.due_of(kDailyResetIndex), reset_due);

  t.settings("通知=1\n清理垃圾=0\n垃圾时间=60\n微信清理=1\n微信时间=45\n");
  t.s.rebuild_schedule();
  EXPECT_EQ(t.due_of(2), -1);
}

TEST(Schedule, ClockJumpRunsEachOverdueEntryOnce) {
  Sched t;
  t.settings("清理垃圾=1\n垃圾时间=30\n微信清理=1\n微信时间=4:00\n");
  t.s.rebuild_schedule();
  const int64_t later = local(1, 3, 10);  // a day and ten minutes on
  t.fire_at(later);
  // A multiset, so that a second run of the same task would show. The 30-minute task missed 48
  // periods here yet runs once.
  std::multiset<int> ran;
  for (auto& q : t.queued) ran.insert(q.first);
  EXPECT_EQ(ran, (std::multiset<int>{2, 4}));
  EXPECT_EQ(t.resets, 1);  // the midnight in between, once
  // Counted from the moment it ran, 03:10, not from the missed due times; the fixed-time task goes
  // to its next 4:00, fifty minutes on.
  EXPECT_EQ(t.due_of(2), later + 1800);
  EXPECT_EQ(t.due_of(4), local(1, 4, 0));
  EXPECT_EQ(t.due_of(kDailyResetIndex), local(2, 0, 0));
}

TEST(Schedule, DailyResetAtMidnightWithNoTaskScheduled) {
  Sched t;
  t.s.rebuild_schedule();  // no settings file: nothing changes
  EXPECT_EQ(t.s.size(), 0);
  EXPECT_EQ(t.s.timer_fd(), -1);

  // 23:59:30, half a minute before the reset is due.
  t.clock.sec = local(0, 23, 59) + 30;
  t.settings("通知=1\n");
  t.s.rebuild_schedule();
  ASSERT_EQ(t.s.size(), 1);
  EXPECT_EQ(t.s.listing(), "");  // the reset belongs to no task
  EXPECT_EQ(t.due_of(kDailyResetIndex), local(1, 0, 0));
  t.fire_at(local(1, 0, 0));
  EXPECT_EQ(t.resets, 1);
  EXPECT_TRUE(t.queued.empty());
  EXPECT_EQ(t.due_of(kDailyResetIndex), local(2, 0, 0));
}

TEST(Schedule, ThrowingEntryIsLoggedAndStaysScheduled) {
  Sched t;
  t.settings("清理垃圾=1\n垃圾时间=30\n");
  t.s.rebuild_schedule();
  t.throw_next = true;
  t.fire_at(kWed0300 + 1800);
  EXPECT_NE(t.root.read(paths::kCrashLog).find("] 定时任务执行异常，已保留后续调度\n"), std::string::npos);
  // The next due time is set although the run failed, so one exception does not end the task's
  // schedule.
  EXPECT_EQ(t.due_of(2), kWed0300 + 3600);
  t.fire_at(kWed0300 + 3600);
  // Only the second run is recorded, as the first threw before queuing.
  EXPECT_EQ(t.queued.size(), 1u);
}

}  // namespace
}  // namespace tidyd
