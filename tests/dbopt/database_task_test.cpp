/*
 * Runs the database task end to end on a temporary device with two SQLite databases and one
 * look-alike, then reads what it wrote to the feature log and the statistics file. Both runs share
 * one device root, differing in the extra optimisation setting, so the second sees the statistics
 * of the first.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/settings.h"
#include "dbopt/database_task.h"
#include "dbopt/db_fixture.h"

namespace tidyd {
namespace {

using namespace tidyd::test::db;

TEST(DatabaseTask, LogsCountsAndAddsTheProcessedDatabasesToTheStatistics) {
  DeviceRoot root;
  build(root.place("/data/data/com.a/databases/a.db"), {.live_bytes = 64 * kKiB});
  build(root.place("/data/user_de/0/com.b/databases/b.db"),
        {.live_bytes = 64 * kKiB, .free_bytes = 1536 * kKiB});
  // This file has no SQLite header, so the log must say 2 databases, not 3.
  test::write_file(root.place("/data/data/com.a/databases/not.db"), std::string(4096, 'x'));
  const std::string settings = root.host(paths::kMainSettings);

  struct Run {
    const char* settings;
    const char* start_line;
    const char* stats_line;
  };
  // Notifications off: their detached threads would outlive the simulated device.
  for (const Run& run :
       {Run{"通知=0\nSQLite额外优化=0\n", "开启数据库优化", "database=2\n"},
        Run{"通知=0\nSQLite额外优化=1\n", "开启额外优化开始数据库++优化", "database=4\n"}}) {
    test::write_file(settings, run.settings);
    apply_global_settings();
    // Only the log is emptied between runs; the statistics file stays, which is why its count goes
    // from 2 to 4.
    test::write_file(root.host(paths::kFeatureLog), "");
    EXPECT_EQ(run_database_task(), 0);
    const std::string log = test::read_file(root.host(paths::kFeatureLog));
    EXPECT_NE(log.find(std::string("] ") + run.start_line + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] ✅数据库优化完成，处理了 2 个数据库\n"), std::string::npos) << log;
    const std::string stats = test::read_file(root.host(paths::kStatsFile));
    EXPECT_NE(stats.find(run.stats_line), std::string::npos) << stats;
    EXPECT_NE(stats.find(std::string(paths::kLastRunPrefix) + "database="), std::string::npos);
  }
  test::write_file(settings, "");
  apply_global_settings();
}

}  // namespace
}  // namespace tidyd
