#include "support/test_support.h"
#include "core/policy_supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/data_root.h"
#include "core/paths.h"

namespace tidyd {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A policy body like the real ones: it runs until its wake hook tells it to return, and counts
// its runs, preparations, reloads and wakes.
struct FakePolicy {
  std::atomic<int> runs{0}, prepares{0}, reloads{0}, wakes{0};
  std::atomic<bool> wake_flag{false};
  bool blocks = false;
  bool throws = false;

  PolicyThreadHooks hooks() {
    PolicyThreadHooks h;
    h.body = [this] {
      ++runs;
      if (throws) throw std::runtime_error("policy");
      while (blocks && !wake_flag.exchange(false)) std::this_thread::sleep_for(1ms);
    };
    h.prepare = [this] { ++prepares; };
    h.reload = [this] { ++reloads; };
    h.wake = [this] {
      ++wakes;
      wake_flag = true;
    };
    return h;
  }
};

struct Fixture {
  test::DataRoot root;
  FakePolicy memory, redirect, compile;
  std::atomic<int> first_starts{0};
  ServiceHooks hooks;

  Fixture() {
    hooks.memory = memory.hooks();
    hooks.redirect = redirect.hooks();
    hooks.compile = compile.hooks();
    hooks.compile_first_start = [this] { ++first_starts; };
  }
  void settings(std::string_view suppress, std::string_view optimize, std::string_view redirect_conf,
                std::string_view compile_conf) {
    root.write(paths::kSuppressSettings, suppress);
    root.write(paths::kOptimizeSettings, optimize);
    root.write(paths::kRedirectSettings, redirect_conf);
    root.write(paths::kCompileSettings, compile_conf);
  }
};

TEST(PolicySupervisor, StartsReevaluatesAndStopsByTheirSwitches) {
  Fixture f;
  f.memory.blocks = true;
  f.settings("", "开关=1\n", "开关=0\n", "自动编译=0\n重启检查编译=0\n");
  PolicySupervisor sup(f.hooks);
  sup.start_missing();
  sup.start_missing();
  EXPECT_TRUE(sup.created(PolicySupervisor::kMemory));  // the optimisation switch is enough
  EXPECT_FALSE(sup.created(PolicySupervisor::kRedirect));
  EXPECT_FALSE(sup.created(PolicySupervisor::kCompile));
  EXPECT_EQ(f.first_starts, 1);  // once per process, since "重启检查编译" is off
  EXPECT_EQ(f.memory.prepares, 1);
  ASSERT_TRUE(eventually([&] { return f.memory.runs == 1; }));

  // Still on: the running body is told to re-read, and it runs again once it returns.
  sup.reevaluate_memory();
  EXPECT_EQ(f.memory.reloads, 1);
  f.memory.wake_flag = true;
  ASSERT_TRUE(eventually([&] { return f.memory.runs == 2; }));

  // Turned on: reevaluation starts the missing thread.
  f.root.write(paths::kRedirectSettings, "开关=开启\n");
  sup.reevaluate_redirect();
  EXPECT_TRUE(sup.created(PolicySupervisor::kRedirect));
  ASSERT_TRUE(eventually([&] { return f.redirect.runs == 1; }));

  // Turned off while its body runs: woken, joined, no longer created.
  f.root.write(paths::kOptimizeSettings, "开关=0\n");
  sup.reevaluate_memory();
  EXPECT_FALSE(sup.created(PolicySupervisor::kMemory));
  EXPECT_GE(f.memory.wakes, 1);

  // Off and not created: nothing happens.
  sup.reevaluate_compile();
  EXPECT_FALSE(sup.created(PolicySupervisor::kCompile));
  EXPECT_EQ(f.compile.prepares, 0);

  // Back on: a fresh thread in the same slot.
  f.root.write(paths::kSuppressSettings, "开关=1\n");
  sup.reevaluate_memory();
  EXPECT_TRUE(sup.created(PolicySupervisor::kMemory));
  ASSERT_TRUE(eventually([&] { return f.memory.runs == 3; }));

  sup.stop_all();
  EXPECT_FALSE(sup.created(PolicySupervisor::kMemory));
  EXPECT_FALSE(sup.created(PolicySupervisor::kRedirect));

  // After a stop the supervisor can start again.
  sup.start_missing();
  EXPECT_TRUE(sup.created(PolicySupervisor::kMemory));
  EXPECT_EQ(f.first_starts, 1);
}

TEST(PolicySupervisor, CompileOneTimeStartSkippedWhenRebootCheckIsOn) {
  Fixture f;
  f.settings("", "", "", "重启检查编译=1\n");
  PolicySupervisor sup(f.hooks);
  sup.start_missing();
  EXPECT_EQ(f.first_starts, 0);
  EXPECT_TRUE(sup.created(PolicySupervisor::kCompile));  // the reboot check alone runs the thread
  ASSERT_TRUE(eventually([&] { return f.compile.runs == 1; }));
}

TEST(PolicySupervisor, ThrowingBodyEndsItsThreadWithItsLine) {
  struct Case {
    PolicySupervisor::Slot slot;
    const char* line;
    std::string_view log;  // where the routing files it
  } cases[] = {
      {PolicySupervisor::kMemory, "内存管理线程异常，已退出本次任务", paths::kCrashLog},
      {PolicySupervisor::kRedirect, "重定向线程异常，已退出本次任务", paths::kFeatureLog},
      {PolicySupervisor::kCompile, "Dex2线程异常，已退出本次任务", paths::kCrashLog},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.memory.throws = f.redirect.throws = f.compile.throws = true;
    f.settings(c.slot == PolicySupervisor::kMemory ? "开关=1\n" : "", "",
               c.slot == PolicySupervisor::kRedirect ? "开关=1\n" : "",
               c.slot == PolicySupervisor::kCompile ? "自动编译=1\n" : "");
    PolicySupervisor sup(f.hooks);
    sup.start_missing();
    ASSERT_TRUE(eventually([&] { return f.root.read(c.log).find(c.line) != std::string::npos; }))
        << c.line;
    EXPECT_TRUE(sup.created(c.slot));  // stays marked until a stop joins it
    // Still on: only a run request, to a thread that is gone.
    if (c.slot == PolicySupervisor::kMemory) sup.reevaluate_memory();
    if (c.slot == PolicySupervisor::kRedirect) sup.reevaluate_redirect();
    if (c.slot == PolicySupervisor::kCompile) sup.reevaluate_compile();
    sup.stop_all();
    EXPECT_FALSE(sup.created(c.slot));
  }
}

TEST(PolicySupervisor, SlotWithoutBodyNeverStarts) {
  Fixture f;
  f.hooks.redirect = {};
  f.settings("", "", "开关=1\n", "");
  PolicySupervisor sup(f.hooks);
  sup.start_missing();
  EXPECT_FALSE(sup.created(PolicySupervisor::kRedirect));
}

}  // namespace
}  // namespace tidyd
