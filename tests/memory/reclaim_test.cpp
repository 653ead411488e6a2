#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>

#include "core/data_root.h"
#include "core/fileio.h"
#include "core/stats.h"
#include "memory/memory_policy_fixture.h"
#include "memory/platform_library.h"
#include "memory/pressure_trigger.h"
#include "memory/reclaim_run.h"

namespace tidyd {
namespace {

using test::MemoryScope;

constexpr long long kS = 1000000000LL;

TEST(Reclaim, WhenAStepIsDue) {
  struct Case {
    long long stamp, now;
    int cooldown;
    bool due;
  } cases[] = {
      {0, 5 * kS, 300, true},                // never ran
      {10 * kS, 5 * kS, 300, true},          // stamped in the future
      {1 * kS, 301 * kS, 300, true},         // the cooldown has passed
      {1 * kS, 300 * kS, 300, false},
      {1 * kS, 2 * kS, 0, true},             // no cooldown
  };
  for (const Case& c : cases) EXPECT_EQ(reclaim::step_due(c.stamp, c.now, c.cooldown), c.due) << c.stamp << " " << c.now;
}

// A device whose kernel tunables are files of the test's own.
struct StagedKernel {
  test::DataRoot root;
  MemoryScope scope;
  std::string vm;
  StagedKernel() {
    vm = root.host("/proc/sys/vm");
    test::make_dirs(vm);
    for (const char* f : {"compact_memory", "drop_caches", "compact_unevictable_allowed"}) test::write_file(vm + "/" + f, "");
    reclaim::Capabilities caps;
    caps.compact_memory = caps.drop_caches = caps.compact_unevictable = true;
    reclaim::set_capabilities_for_test(&caps);
  }
  std::string tunable(const char* f) const { return test::read_file(vm + "/" + f); }
  std::string feature() const { return test::read_file(root.host("/data/adb/tidyd/feature.log")); }
};

OptimisationSettings optimisation(int cooldown) {
  OptimisationSettings o;
  o.enabled = true;
  o.reclaim_cooldown_s = cooldown;
  return o;
}

TEST(Reclaim, NothingWhileAFifthOfMemoryIsAvailable) {
  StagedKernel k;
  MemFigures m{1000, 250, 0, 0};
  EXPECT_FALSE(reclaim::reclaim_run(optimisation(0), false, -1, &m));
  EXPECT_EQ(reclaim::stamps().kernel_compaction, 0);
  EXPECT_EQ(k.tunable("compact_memory"), "");
  OptimisationSettings off = optimisation(0);
  off.reclaim = false;
  m.available = 50;
  EXPECT_FALSE(reclaim::reclaim_run(off, false, -1, &m));
  EXPECT_EQ(k.feature(), "");
}

TEST(Reclaim, StepsOfEachModeWithoutCooldown) {
  struct Case {
    bool freeze;
    const char* compact;
    const char* drop;
  } cases[] = {{false, "1", "1"}, {true, "1\n", ""}};
  for (const Case& c : cases) {
    StagedKernel k;
    MemFigures m{1000, 100, 0, 0};
    for (int run = 0; run < 2; ++run) {  // a cooldown of 0 makes every step due on every run
      k.scope.figures(1000, 100);
      EXPECT_TRUE(reclaim::reclaim_run(optimisation(0), c.freeze, -1, &m)) << c.freeze << " run " << run;
    }
    EXPECT_EQ(k.tunable("compact_memory"), c.compact);
    EXPECT_EQ(k.tunable("drop_caches"), c.drop);
    std::string log = k.feature();
    EXPECT_NE(log.find("运存压制1 释放 0MB"), std::string::npos) << log;
    EXPECT_NE(log.find("运存压制2 释放 0MB"), std::string::npos) << log;
    EXPECT_EQ(log.find("运存压制3"), std::string::npos) << log;
    EXPECT_NE(reclaim::stamps().compaction_request, 0);
    EXPECT_NE(reclaim::stamps().gc_nudge, 0);
  }
}

TEST(Reclaim, FreezeModeWithOnlyTheCompactionRequestDueStampsIt) {
  StagedKernel k;
  long long now = mono_ns();
  reclaim::Stamps& s = reclaim::stamps();
  s.gc_nudge = s.process_reclaim = s.kernel_compaction = now;
  MemFigures m{1000, 100, 0, 0};
  EXPECT_FALSE(reclaim::reclaim_run(optimisation(300), true, -1, &m));
  EXPECT_GE(s.compaction_request, now);
  EXPECT_EQ(k.tunable("compact_memory"), "");
  EXPECT_EQ(k.feature(), "");
}

TEST(Reclaim, CompactionKeepsOffAFreshWarmUp) {
  StagedKernel k;
  warmup::note_warmup(1234, 10200, mono_ns());
  MemFigures m{1000, 100, 0, 0};
  reclaim::reclaim_run(optimisation(0), true, -1, &m);
  EXPECT_EQ(k.tunable("compact_memory"), "");
  EXPECT_NE(reclaim::stamps().kernel_compaction, 0) << "stamped all the same";
}

TEST(Reclaim, FreedMemoryCountsFromOneMebibyte) {
  test::DataRoot root;
  MemoryScope scope;
  scope.figures(8000000, 1000000);
  reclaim::Accounting acc(MemFigures{8000000, 1000000, 0, 0});
  scope.figures(8000000, 1001023);
  EXPECT_EQ(acc.account_freed(), 0);
  EXPECT_EQ(stats_get("ram_freed_mb"), "0");
  scope.figures(8000000, 1001023 + 3 * 1024 + 10);
  EXPECT_EQ(acc.account_freed(), 3);
  EXPECT_EQ(acc.total_mib(), 3);
  EXPECT_EQ(stats_get("ram_freed_mb"), "3");
}

TEST(Reclaim, AppPassActsFromOomScoreAdjOneHundred) {
  MemoryScope scope;
  test::MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::TestProcess low = d.start(10200, 99, "com.example.low");
  test::TestProcess hit = d.start(10201, 100, "com.example.hit");
  reclaim::NameList names;
  reclaim::PassFlags collect;
  collect.collect_names = true;
  EXPECT_EQ(reclaim::app_pass(collect, reclaim::AgeFilter{}, process_table::proc_dir(), &names), 1);
  ASSERT_EQ(names.count, 1);
  EXPECT_STREQ(names.names[0], "com.example.hit");
  // The GC nudge is SIGUSR1, which ends a process that does not handle it: only the one at 100.
  reclaim::PassFlags nudge;
  nudge.gc_nudge = true;
  reclaim::app_pass(nudge, reclaim::AgeFilter{}, process_table::proc_dir(), nullptr);
  int status = 0;
  ASSERT_EQ(::waitpid(hit.pid, &status, 0), hit.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
  EXPECT_EQ(::kill(low.pid, 0), 0);
}

TEST(PressureTrigger, AFileThatRefusesTheTriggerLeavesNothingArmed) {
  test::TempDir tmp;
  test::write_file(tmp / "memory", "");  // a plain file takes the text but cannot be polled
  Fd ep(epoll_create1(EPOLL_CLOEXEC));
  PressureTrigger t;
  EXPECT_FALSE(t.arm(ep.get(), tmp / "memory"));
  EXPECT_FALSE(t.armed());
  EXPECT_FALSE(t.arm(ep.get(), tmp / "missing"));
  if (t.arm(ep.get(), "/proc/pressure/memory")) {  // where the kernel takes triggers
    EXPECT_TRUE(t.armed());
    t.disarm(ep.get());
    EXPECT_FALSE(t.armed());
  }
}

}  // namespace
}  // namespace tidyd

namespace tidyd {
namespace {

TEST(ActivityCommands, CompactionAndTrimRequestsInOrderThroughBinder) {
  test::TempDir tmp;
  platform_library::set_search_dir(TIDYD_FAKE_LIB_DIR);
  platform_library::Library fake = platform_library::open("libbinder_ndk.so");
  auto set_log = fake.function<void (*)(const char*)>("tidyd_fake_binder_set_log");
  auto set_missing = fake.function<void (*)(int)>("tidyd_fake_binder_set_missing_service");
  ASSERT_TRUE(set_log && set_missing) << "fake binder library missing from " << TIDYD_FAKE_LIB_DIR;
  std::string log = tmp / "binder.log";
  set_log(log.c_str());
  reclaim::NameList names;
  snprintf(names.names[0], sizeof names.names[0], "com.example.chat");
  snprintf(names.names[1], sizeof names.names[1], "com.example.game:bg");
  names.count = 2;
  reclaim::send_activity_commands(names);
  const std::string code = std::to_string(('_' << 24) | ('C' << 16) | ('M' << 8) | 'D');
  EXPECT_EQ(test::read_file(log),
            "activity\t" + code + "\tcompact\tsystem\n" +
            "activity\t" + code + "\tcompact\tfull\tcom.example.chat\n" +
            "activity\t" + code + "\tsend-trim-memory\tcom.example.chat\tRUNNING_CRITICAL\n" +
            "activity\t" + code + "\tcompact\tfull\tcom.example.game:bg\n" +
            "activity\t" + code + "\tsend-trim-memory\tcom.example.game:bg\tRUNNING_CRITICAL\n");
  // No service, or no library: nothing is sent.
  test::write_file(log, "");
  set_missing(1);
  reclaim::send_activity_commands(names);
  set_missing(0);
  platform_library::set_search_dir(tmp.path());
  reclaim::send_activity_commands(names);
  EXPECT_EQ(test::read_file(log), "");
  set_log("");
  platform_library::set_search_dir("");
}

}  // namespace
}  // namespace tidyd
