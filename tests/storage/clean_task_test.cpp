/*
 * Runs the regular and scan tasks and the cleaning report against a throwaway device root, then
 * judges them by the files left, the text of log.md and the saved stats. The fixture's CleanRoot
 * exists before SetUp runs, so the tasks find their paths already under the temporary directory.
 * The report test replaces the space probe with scripted readings, which makes the freed space
 * exact.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/stats.h"
#include "storage/clean_report.h"
#include "storage/clean_tasks.h"
#include "storage/builtin_lists.h"
#include "storage/watchdog.h"
#include "storage/clean_fixture.h"

namespace tidyd {
namespace {

using test::CleanRoot;

class CleanTask : public ::testing::Test {
 protected:
  void SetUp() override {
    set_watchdog_enabled_for_test(false);
    log_reset_for_test();
  }
  void TearDown() override {
    set_in_use_probe_for_test(nullptr);
    log_reset_for_test();
  }
  // Reads the whole log, earlier runs of the same test included, so a search must use text that an
  // earlier run cannot have written.
  std::string main_log() const { return test::read_file(root.host("/data/adb/tidyd/log.md")); }
  CleanRoot root;
};

TEST_F(CleanTask, StartLineCountsBuiltinAndFileRulesUnsafeOnesIncluded) {
  size_t builtin = builtin_list("regular").size();
  run_regular_task();
  EXPECT_NE(main_log().find("🏔开始规则垃圾清理，规则数量: " + std::to_string(builtin) + "\n"), std::string::npos);
  std::string rules = "# comment\n";
  for (int i = 0; i < 8; ++i) rules += "/sdcard/x" + std::to_string(i) + "\r\n";
  // Eight paths with CRLF endings plus these two make the 10 added to the built-in count; the
  // comment line is not counted.
  rules += "/\n/sdcard/*\n";  // dropped later, counted all the same
  test::write_file(root.host("/data/adb/tidyd/rules.txt"), rules);
  run_regular_task();
  EXPECT_NE(main_log().find("规则数量: " + std::to_string(builtin + 10) + "\n"), std::string::npos);
}

TEST_F(CleanTask, RegularRemovesJunkKeepsUserFilesAndCounts) {
  root.lay_out({"~/Android/data/com.a/cache/c1", "~/Android/data/com.a/files/keep.txt", "~/crash.log",
                "~/DCIM/.thumbnails/t.jpg", "~/DCIM/Camera/IMG_1.jpg", "~/Download/setup.tmp",
                "/data/tombstones/tombstone_01", "/data/adb/tidyd/stats.tmp"});
  test::write_file(root.host("/data/adb/tidyd/rules.txt"), "/sdcard/Download/*.tmp\n/data/adb/tidyd/*.tmp\n");
  int before = std::atoi(stats_get("trash").c_str());
  run_regular_task();
  // The folder counts as one item whatever it holds: cache, crash.log, .thumbnails and
  // tombstone_01 give the 4 expected below.
  EXPECT_FALSE(root.has("~/Android/data/com.a/cache"));
  EXPECT_FALSE(root.has("~/crash.log"));
  EXPECT_FALSE(root.has("~/DCIM/.thumbnails"));  // forced, though DCIM is excluded
  EXPECT_FALSE(root.has("/data/tombstones/tombstone_01"));
  EXPECT_TRUE(root.has("~/Android/data/com.a/files/keep.txt"));
  EXPECT_TRUE(root.has("~/DCIM/Camera/IMG_1.jpg"));
  EXPECT_TRUE(root.has("~/Download/setup.tmp"));         // downloads are excluded
  EXPECT_TRUE(root.has("/data/adb/tidyd/stats.tmp"));  // so are the daemon's own files
  EXPECT_EQ(std::atoi(stats_get("trash").c_str()), before + 4);
  EXPECT_NE(main_log().find("✅规则垃圾清理完成: 4 个项目, "), std::string::npos);
}

// The app shows when cleaning last ran: both tasks leave their entry.
TEST_F(CleanTask, RegularAndScanRecordWhenTheyRan) {
  for (const char* task : {"regular", "scan"}) EXPECT_EQ(stats_get(std::string("last_run_") + task), "0");
  run_regular_task();
  run_scan_task();
  for (const char* task : {"regular", "scan"}) {
    std::string when = stats_get(std::string("last_run_") + task);
    EXPECT_EQ(when.size(), 14u) << task << ": " << when;
  }
}

TEST_F(CleanTask, NothingHappensBeforeStorageIsReady) {
  // Storage counts as ready only when Android exists there; laying out crash.log afterwards
  // recreates the storage folder, but not Android.
  test::sh("rm -rf '" + root.host("/data/media/0/Android") + "'");
  root.lay_out({"~/crash.log"});
  run_regular_task();
  run_scan_task();
  EXPECT_TRUE(root.has("~/crash.log"));
  std::string log = main_log();
  EXPECT_NE(log.find("⚠️存储尚未就绪，跳过本次清理"), std::string::npos);
  EXPECT_EQ(log.find("规则数量"), std::string::npos);
}

long long g_usage[2];
int g_probe_calls;
// Even calls return g_usage[0] and odd ones g_usage[1], so a reading at the report's start and one
// at its end give the pair of a case.
long long probe() { return g_usage[g_probe_calls++ % 2]; }

TEST_F(CleanTask, ReportShowsFreedSpaceAndOnlyPositiveSpaceIsCounted) {
  struct Case {
    long long before, after;
    // A negative count means that none is set, and the line then has no item part.
    int count;
    const char* body;
    // MB added to the total: 5000 - 3500 adds 1500, shown as 1.50 GB because a GB is 1000 MB here;
    // 5000 - 5003 shows -3 MB and adds 0.
    int added;
  } cases[] = {
      {5000, 3500, 12, "✅标题完成: 12 个项目, 1.50 GB (1500 MB), 耗时 ", 1500},
      {5000, 5000, 0, "✅标题完成: 0 个项目, 0.00 GB (0 MB), 耗时 ", 0},
      {5000, 5500, -1, "✅标题完成: -0.50 GB (-500 MB), 耗时 ", 0},
      {5000, 5003, 2, "✅标题完成: 2 个项目, -0.00 GB (-3 MB), 耗时 ", 0},
  };
  set_in_use_probe_for_test(probe);
  for (const Case& c : cases) {
    g_usage[0] = c.before;
    g_usage[1] = c.after;
    // Each case must start on an even call, or before and after would swap.
    g_probe_calls = 0;
    int total = std::atoi(stats_get("neicun").c_str());
    CleaningReport r;
    report_begin(r, "标题");
    if (c.count >= 0) report_set_count(r, c.count);
    report_end(r);
    EXPECT_NE(main_log().find(c.body), std::string::npos) << c.body;
    EXPECT_EQ(std::atoi(stats_get("neicun").c_str()), total + c.added) << c.body;
  }
}

}  // namespace
}  // namespace tidyd
