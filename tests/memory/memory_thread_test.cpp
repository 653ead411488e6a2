#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "memory/memory_policy_fixture.h"
#include "memory/process_table.h"

namespace tidyd {
namespace {

using test::eventually;
using test::MemoryDevice;
using test::MemoryScope;
using test::MemoryThread;

bool pressure_available() {
  return test::exists("/proc/pressure/memory");
}

TEST(MemoryThread, KillsOnlyAboveTheUsedThreshold) {
  struct Case {
    int used;
    bool killed;
  } cases[] = {{70, false}, {71, true}};
  for (const Case& c : cases) {
    MemoryScope scope;
    MemoryDevice d;
    TIDYD_SKIP_WITHOUT(d);
    test::write_memory_settings(d.dev(), "开关=1\n压制方式=杀死\n运存阈值=70\n", "");
    scope.figures(1000000, 10000 * (100 - c.used));
    test::TestProcess p = d.start(10200, 900, "com.example.chat:push");
    // The counter adds whole MiB of what was killed: a process under 1 MiB adds nothing.
    const long mib = process_table::resident_mib_of_pid(p.pid, -1);
    MemoryThread t;
    ASSERT_TRUE(eventually([&] { return t.cycles() >= 1; }));
    if (c.killed) {
      EXPECT_TRUE(eventually([&] { return test::died_of_kill(p.pid); })) << c.used;
      EXPECT_FALSE(RamSuppressor::instance().waiting_on_pressure()) << "kill pressure keeps the timer";
      // The counter is written after the kill: give a slow build its moment.
      if (mib > 0) {
        EXPECT_TRUE(eventually([&] {
          return test::read_file(d.dev().host("/data/adb/tidyd/stats")).find("process=") != std::string::npos;
        }));
      }
    } else {
      t.stop();
      EXPECT_EQ(::kill(p.pid, 0), 0) << c.used;
    }
  }
}

TEST(MemoryThread, WaitsOnPressureWhileNothingIsToBeDone) {
  if (!pressure_available()) GTEST_SKIP() << "the kernel has no /proc/pressure/memory";
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::write_memory_settings(d.dev(), "开关=1\n运存阈值=70\n", "");
  scope.figures(1000000, 500000);
  MemoryThread t;
  ASSERT_TRUE(eventually([&] { return t.cycles() >= 1; }));
  if (!RamSuppressor::instance().waiting_on_pressure())
    GTEST_SKIP() << "this kernel refuses pressure triggers (write of the trigger fails)";
  // Memory is short now: the reload's cycle finds kill pressure and goes back to the timer.
  scope.figures(1000000, 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the one-cycle-per-second rule
  t.reload();
  EXPECT_TRUE(eventually([&] { return t.cycles() >= 2 && !RamSuppressor::instance().waiting_on_pressure(); }));
}

TEST(MemoryThread, LeavingFreezeModeThawsEverything) {
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::write_memory_settings(d.dev(), "开关=1\n压制方式=冻结\n", "");
  test::TestProcess a = d.start(10200, 900, "com.example.chat");
  test::TestProcess b = d.start(10201, 905, "com.example.game");
  MemoryThread t;
  ASSERT_TRUE(eventually([&] { return d.frozen(a.pid) && d.frozen(b.pid); })) << "the start sweep freezes both";
  EXPECT_TRUE(g_freeze_mode.load());
  ASSERT_TRUE(config_set("/data/adb/tidyd/suppress.conf", "压制方式", "杀死"));
  t.reload();
  EXPECT_TRUE(eventually([&] { return !d.frozen(a.pid) && !d.frozen(b.pid); }));
  EXPECT_FALSE(g_freeze_mode.load());
  EXPECT_TRUE(d.group_of(a.pid).starts_with(d.uid_dir(10200))) << "back in its app's group";

  // Back to freezing, then the thread stops (the daemon's SIGTERM): nothing stays frozen.
  ASSERT_TRUE(config_set("/data/adb/tidyd/suppress.conf", "压制方式", "冻结"));
  t.reload();
  ASSERT_TRUE(eventually([&] { return d.frozen(a.pid) && d.frozen(b.pid); }));
  t.stop();
  EXPECT_FALSE(d.frozen(a.pid));
  EXPECT_FALSE(d.frozen(b.pid));
}

TEST(MemoryThread, TurningEverythingOffAnnouncesTheStopAndIdles) {
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::write_memory_settings(d.dev(), "开关=1\n压制方式=冻结\n", "");
  MemoryThread t;
  std::string feature = d.dev().host("/data/adb/tidyd/feature.log");
  ASSERT_TRUE(eventually([&] { return test::read_file(feature).find("内存管理已启动") != std::string::npos; }));
  ASSERT_TRUE(config_set("/data/adb/tidyd/suppress.conf", "开关", "0"));
  t.reload();
  EXPECT_TRUE(eventually([&] { return test::read_file(feature).find("内存管理已关闭") != std::string::npos; }));
  EXPECT_FALSE(g_freeze_mode.load());
}


TEST(MemoryThread, KillModeAfterFreezeModeMeetsThawedApps) {
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::write_memory_settings(d.dev(), "开关=1\n压制方式=冻结\n运存阈值=70\n", "");
  scope.figures(1000000, 100000);
  test::TestProcess p = d.start(10200, 900, "com.example.chat:push");
  MemoryThread t;
  ASSERT_TRUE(eventually([&] { return d.frozen(p.pid); }));
  // The scan passes over frozen apps: a kill shows the thaw came first.
  ASSERT_TRUE(config_set("/data/adb/tidyd/suppress.conf", "压制方式", "杀死"));
  t.reload();
  EXPECT_TRUE(eventually([&] { return test::died_of_kill(p.pid); }));
}

TEST(MemoryThread, ReclaimStartsFromEightyOnePercentUsed) {
  struct Case {
    int used;
    bool reclaimed;
  } cases[] = {{80, false}, {81, true}};
  for (const Case& c : cases) {
    MemoryScope scope;
    MemoryDevice d;
    TIDYD_SKIP_WITHOUT(d);
    test::write_memory_settings(d.dev(), "", "开关=1\n极速唤醒=0\n");
    scope.figures(1000000, 10000 * (100 - c.used));
    MemoryThread t;
    ASSERT_TRUE(eventually([&] { return t.cycles() >= 1; }));
    t.stop();
    std::string log = test::read_file(d.dev().host("/data/adb/tidyd/feature.log"));
    EXPECT_EQ(log.find("运存压制1 释放 ") != std::string::npos, c.reclaimed) << c.used << ": " << log;
  }
}

TEST(MemoryThread, AStartWithMemoryManagementOffReleasesWhatAKilledInstanceFroze) {
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::TestProcess p = d.start(10200, 900, "com.example.chat");
  // What a SIGKILLed instance leaves: its frozen group holding an app's process.
  std::string group = d.sandbox().path() + "/tidyd_freezer";
  ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
  ASSERT_TRUE(test::write_text(group + "/cgroup.freeze", "1\n"));
  ASSERT_TRUE(test::write_text(group + "/cgroup.procs", std::to_string(p.pid) + "\n"));
  ASSERT_TRUE(eventually([&] { return d.frozen(p.pid); }));
  test::write_memory_settings(d.dev(), "开关=1\n压制方式=冻结\n", "");
  release_frozen_leftovers_at_start();
  EXPECT_TRUE(d.frozen(p.pid)) << "the memory thread will take it over";
  test::write_memory_settings(d.dev(), "开关=0\n", "开关=0\n");
  release_frozen_leftovers_at_start();
  EXPECT_TRUE(eventually([&] { return !d.frozen(p.pid); }));
  EXPECT_TRUE(d.group_of(p.pid).starts_with(d.uid_dir(10200)));
}

}  // namespace
}  // namespace tidyd
