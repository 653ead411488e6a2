// Runs of the cleaning task on a simulated device whose kernel a thread plays.
#include <gtest/gtest.h>

#include <thread>

#include "notify/notifier.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stats.h"
#include "f2fs/f2fs_task.h"
#include "f2fs/task_bench.h"

namespace tidyd::test {
namespace {

// Stand in for the 300 s limit: runs meant to time out get the short one; runs meant to reach
// the thresholds get a long one they end well before, however loaded the machine is.
constexpr long long kShortWaitNs = 300000000;
// 60 s in nanoseconds, against 0.3 s for the short limit.
constexpr long long kLongWaitNs = 60000000000LL;

#define REQUIRE_ROOT()          \
  if (!own_mount_namespace()) \
  GTEST_SKIP() << "needs root and a mount namespace of the test's own: the kernel calls must meet a tmpfs of the test's own at DIR/data"

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Picks the option strings out of calls of the exact form "mount -o OPTIONS /data", in journal
// order; other mount calls are passed over.
std::vector<std::string> remounts(const TaskBench& b) {
  std::vector<std::string> out;
  for (const auto& c : b.calls("mount"))
    if (c.size() == 3 && c[0] == "-o" && c[2] == "/data") out.push_back(c[1]);
  return out;
}

class F2fsTask : public ::testing::Test {
 protected:
  void SetUp() override { f2fs_set_wait_limit_for_test(kLongWaitNs); }
  void TearDown() override { f2fs_set_wait_limit_for_test(0); }
};

// Success, time-out and STOP have different results and closing lines, but they must leave the
// same end state: tunables and mount table as before, and no snapshot file.
TEST_F(F2fsTask, RestoresEveryTunableHoweverTheWaitEnds) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    int mode;
    std::function<void(TaskBench&, int tick)> on_tick;
    int result;
    std::string line;  // the closing line, summary included when it is certain
    int range_gc;      // whether the task drove range collection itself: 1, 0, or -1 for either
                       // (a loaded machine may delay the player long enough to look stalled)
  } cases[] = {
      {"thresholds reached", 1, nullptr, 0, "✅ F2FS脏块清理达到完成阈值，清理了脏块:4096,脏段:512 | 目前脏块:0,脏段:0", -1},
      {"time-out with the counts reached",
       1,
       [](TaskBench& b, int tick) {
         // Freezing the counts here fixes the figures of the closing line: 4096 - 128 = 3968
         // blocks and 512 - 16 = 496 segments remain.
         if (tick == 3) b.kernel().stall(true);
       },
       2,
       "⚠️ F2FS脏块清理超时，清理了脏块:128,脏段:16 | 目前脏块:3968,脏段:496",
       1},
      {"time-out in mode 0",
       0,
       [](TaskBench& b, int tick) {
         // The same stall as in the case above, but in mode 0 the task must not turn to range
         // collection, while in mode 1 it must.
         if (tick == 3) b.kernel().stall(true);
       },
       2,
       "⚠️ F2FS脏块清理超时，清理了脏块:128,脏段:16 | 目前脏块:3968,脏段:496",
       0},
      {"counts unreadable midway",
       1,
       [](TaskBench& b, int tick) {
         // Ticks may go on after the third, and the change is to be made once.
         if (tick != 3) return;
         b.kernel().stall(true);
         // This text is no count. The run has to live with it until the limit and still put
         // everything back; only the lead of the closing line is expected, without figures.
         overwrite(b.node() + "/unusable", "garbage\n");
       },
       2,
       "⚠️ F2FS脏块清理超时，",
       -1},
      {"STOP during the wait",
       1,
       [](TaskBench& b, int tick) {
         // Sets the cancel flag in the middle of the wait, which must end the run with 1 rather
         // than the time-out's 2.
         if (tick == 3) g_cancel.store(true);
       },
       1,
       std::string(paths::kF2fsStoppedLead),
       -1},
  };
  for (Case& c : cases) {
    // A new bench for each case also clears the cancel flag, so a STOP in one case cannot end the
    // run of another.
    TaskBench b;
    ASSERT_TRUE(b.ok());
    RecordingKernel k;
    b.set("脏块模式", std::to_string(c.mode));
    // Replaces the limit from SetUp: only the case that is to succeed gets the long one, the
    // others would otherwise sit out a full minute.
    f2fs_set_wait_limit_for_test(c.result == 0 ? kLongWaitNs : kShortWaitNs);
    const auto before = tunable_texts(b.node());
    const std::string mounts_before = b.mountinfo();
    if (c.on_tick) b.kernel().on_urgent_tick([&b, &c](int tick) { c.on_tick(b, tick); });
    EXPECT_EQ(run_f2fs_task(), c.result) << c.what;
    b.kernel().on_urgent_tick(nullptr);
    EXPECT_GT(b.kernel().urgent_ticks(), 0) << c.what;  // the aggressive values were in force
    EXPECT_EQ(tunable_texts(b.node()), before) << c.what;
    EXPECT_EQ(b.mountinfo(), mounts_before) << c.what;
    // One remount into the run's options and one back, also after a time-out or STOP.
    EXPECT_EQ(remounts(b).size(), 2u) << c.what;
    EXPECT_FALSE(exists(b.dev().host(paths::kF2fsSnapshotFile))) << c.what;
    EXPECT_TRUE(has(b.main_log(), c.line)) << c.what << "\n" << b.main_log();
    EXPECT_TRUE(has(b.main_log(), c.mode == 1 ? "🏔开始F2FS模式1脏块清理任务" : "🏔开始F2FS模式0脏块清理任务"));
    // For 1 some range must have been collected and for 0 none, which the single comparison
    // covers; -1 skips the check.
    if (c.range_gc >= 0) {
      EXPECT_EQ(!k.take_ranges().empty(), c.range_gc == 1) << c.what;
    }
  }
}

TEST_F(F2fsTask, ThresholdsMetAtTheStartChangeNothing) {
  REQUIRE_ROOT();
  // The second case sets the limit's edge: 4096 blocks against a threshold of 4096 already count
  // as reached, and 512 segments lie under 600. Both counts are within their thresholds in each
  // case.
  struct Case {
    const char* blocks;
    const char* segments;
    const char* block_threshold;
    const char* segment_threshold;
    const char* line;
  } cases[] = {
      {"0\n", "0\n", "0", "0", "当前脏块已低于阈值，无需清理目前脏块:0,脏段:0"},
      {"4096\n", "512\n", "4096", "600", "当前脏块已低于阈值，无需清理目前脏块:4096,脏段:512"},
  };
  for (const Case& c : cases) {
    TaskBench b;
    ASSERT_TRUE(b.ok());
    overwrite(b.node() + "/unusable", c.blocks);
    overwrite(b.node() + "/dirty_segments", c.segments);
    b.set("脏块完成阈值", c.block_threshold);
    b.set("脏段完成阈值", c.segment_threshold);
    const auto before = tunable_texts(b.node());
    EXPECT_EQ(run_f2fs_task(), 0);
    EXPECT_TRUE(has(b.main_log(), c.line)) << b.main_log();
    // No remount and no changed tunable, yet the trim below still takes place: an early end skips
    // the collection only.
    EXPECT_TRUE(remounts(b).empty());
    EXPECT_EQ(tunable_texts(b.node()), before);
    // FITRIM does not work on the tmpfs and a stock phone has no fstrim: vold trims.
    EXPECT_EQ(b.calls("sm"), (std::vector<std::vector<std::string>>{{"fstrim"}}));
  }
}

TEST_F(F2fsTask, Ext4IsTrimmedAndSkipped) {
  REQUIRE_ROOT();
  // The node is there, but the file system type decides: the run trims once, leaves the tunables
  // alone and still ends with 0.
  TaskBench b({"--f2fs", "--data-fs=ext4"});
  ASSERT_TRUE(b.ok());
  const auto before = tunable_texts(b.node());
  EXPECT_EQ(run_f2fs_task(), 0);
  EXPECT_TRUE(has(b.main_log(), "⚠️ 不是F2FS文件系统，跳过GC"));
  EXPECT_EQ(b.calls("sm").size(), 1u);
  EXPECT_TRUE(remounts(b).empty());
  EXPECT_EQ(tunable_texts(b.node()), before);
}

TEST_F(F2fsTask, AnUnknownTypeWithoutANodeFails) {
  REQUIRE_ROOT();
  // Without "--f2fs" there is no node to fall back on, so the run fails, and it does so before the
  // trim.
  TaskBench b({"--data-fs=unknown"});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(run_f2fs_task(), 1);
  EXPECT_TRUE(has(b.error_log(), "❌无法获取文件系统类型"));
  EXPECT_TRUE(b.calls("sm").empty());
}

TEST_F(F2fsTask, StatisticsAccumulateAndNeverGoNegative) {
  REQUIRE_ROOT();
  TaskBench b;
  ASSERT_TRUE(b.ok());
  // Awkward seeds: a negative total is added to as it stands, a fraction is cut off (7.9 counts as
  // 7), and the key that is not the task's must survive.
  b.put(paths::kStatsFile, "trash=3\ntotal_cleaned_gb=-50\ntotal_cleaned_segments=7.9\n");
  auto stats = [&] {
    std::string out;
    for (const char* key : {"trash", "total_cleaned_gb", "total_cleaned_segments", "last_cleaned_gb"})
      out += std::string(key) + "=" + stats_get(key) + "\n";
    return out;
  };

  ASSERT_EQ(run_f2fs_task(), 0);  // 4096 blocks and 512 segments cleaned
  // -50 + 4096 = 4046 and 7 + 512 = 519. The last value fits the new block total divided by 1024
  // and rounded down: 4046 gives 3.
  EXPECT_EQ(stats(), "trash=3\ntotal_cleaned_gb=4046\ntotal_cleaned_segments=519\nlast_cleaned_gb=3\n");

  // The first run left both counts at 0, so the second needs new ones to clean.
  overwrite(b.node() + "/unusable", "2048\n");
  overwrite(b.node() + "/dirty_segments", "100\n");
  ASSERT_EQ(run_f2fs_task(), 0);
  // 4046 + 2048 = 6094, 519 + 100 = 619, and 6094 / 1024 rounds down to 5.
  EXPECT_EQ(stats(), "trash=3\ntotal_cleaned_gb=6094\ntotal_cleaned_segments=619\nlast_cleaned_gb=5\n");
  // The module's description shows the 5 derived from the block total, but the segment total
  // itself.
  const std::string prop = read_file(b.dev().host(paths::kModuleProp));
  EXPECT_TRUE(has(prop, "清理脏块: 5")) << prop;
  EXPECT_TRUE(has(prop, "清理脏段: 619")) << prop;

  // Counts that grow during the run clean nothing.
  overwrite(b.node() + "/unusable", "100\n");
  overwrite(b.node() + "/dirty_segments", "10\n");
  f2fs_set_wait_limit_for_test(kShortWaitNs);
  // On the first tick the stall keeps the player from cleaning, and the blocks rise from 100 to
  // 900. The difference of -800 must be reported as 0 and leave the totals as they were, and the
  // run ends by its short limit.
  b.kernel().on_urgent_tick([&b](int tick) {
    if (tick != 1) return;
    b.kernel().stall(true);
    overwrite(b.node() + "/unusable", "900\n");
  });
  EXPECT_EQ(run_f2fs_task(), 2);
  b.kernel().on_urgent_tick(nullptr);
  EXPECT_EQ(stats(), "trash=3\ntotal_cleaned_gb=6094\ntotal_cleaned_segments=619\nlast_cleaned_gb=5\n");
  EXPECT_TRUE(has(b.main_log(), "清理了脏块:0,脏段:0 | 目前脏块:900,脏段:10"));
}

TEST_F(F2fsTask, NotifiesTheSummary) {
  REQUIRE_ROOT();
  TaskBench b;
  ASSERT_TRUE(b.ok());
  apply_global_settings();  // "通知=1" of the fresh settings
  ASSERT_EQ(run_f2fs_task(), 0);
  // The notification may still be on its way when the run returns, so its call is awaited for up
  // to 10 s.
  for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool found = false;
  for (const auto& c : b.calls("am")) {
    std::string args;
    // A tab after each argument lets the search below match whole neighbouring arguments:
    // "message" must be followed directly by the full summary, and "title" by its text.
    for (const auto& a : c) args += a + "\t";
    found |= has(args, "\tmessage\t清理了脏块:4096,脏段:512 | 目前脏块:0,脏段:0\t") &&
             has(args, "\ttitle\t\xEF\xB8\x8F脏块清理\xEF\xB8\x8F\t");
  }
  EXPECT_TRUE(found);
}

// Failures before anything changes: no kernel call is reached, so no root is needed.
TEST(F2fsTaskChecks, EndsBeforeTouchingTheKernel) {
  // Together the cases fix the order of the checks: without a readable threshold the run fails
  // before its start line, a bad mode or threshold fails after it, and the device is looked for
  // last. "5\r\n" gets as far as the device, so one threshold is enough and the carriage return
  // does no harm.
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* settings;  // nullptr: the fresh settings
    int result;
    const char* main_line;   // "" : none expected
    const char* error_line;  // "" : none expected
  } cases[] = {
      {"no threshold key", {"--data-fs=f2fs"}, "通知=1\n脏块模式=1\n", 1, "", "❌读取配置文件失败"},
      {"empty settings", {"--data-fs=f2fs"}, "", 1, "", "❌读取配置文件失败"},
      {"mode 2 logs the mode-0 start first", {"--data-fs=f2fs"}, "脏块完成阈值=0\n脏块模式=2\n", 1,
       "🏔开始F2FS模式0脏块清理任务", "❌脏块模式或阈值配置无效"},
      {"negative threshold", {"--data-fs=f2fs"}, "脏块完成阈值=-1\n", 1, "🏔开始F2FS模式1脏块清理任务",
       "❌脏块模式或阈值配置无效"},
      {"a threshold that is no number", {"--data-fs=f2fs"}, "脏段完成阈值=five\n", 1, "🏔开始F2FS模式1脏块清理任务",
       "❌脏块模式或阈值配置无效"},
      {"only the segment threshold is readable", {"--data-fs=f2fs"}, "脏段完成阈值=5\r\n", 1,
       "🏔开始F2FS模式1脏块清理任务", "❌未找到F2FS设备"},
      {"storage not ready", {"--no-storage", "--data-fs=f2fs"}, nullptr, 0, "⚠️存储尚未就绪", ""},
  };
  for (const Case& c : cases) {
    SimDevice dev(c.options);
    log_reset_for_test();
    // An empty string writes an empty file, which is a case of its own; only nullptr keeps the
    // settings the device came with.
    if (c.settings) write_file(dev.host(paths::kMainSettings), c.settings);
    EXPECT_EQ(run_f2fs_task(), c.result) << c.what;
    const std::string main_log = read_file(dev.host(paths::kMainLog));
    const std::string error_log = read_file(dev.host(paths::kCrashLog));
    // An empty expected text is found in any log, so for those cases this check and the next one
    // say nothing.
    EXPECT_TRUE(has(main_log, c.main_line)) << c.what << "\n" << main_log;
    EXPECT_TRUE(has(error_log, c.error_line)) << c.what << "\n" << error_log;
    // Makes up for that: where no start line is expected, none may have been logged.
    if (!has(c.main_line, "🏔")) {
      EXPECT_FALSE(has(main_log, "🏔开始F2FS")) << c.what;
    }
    log_reset_for_test();
  }
}

}  // namespace
}  // namespace tidyd::test
