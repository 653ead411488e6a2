/*
 * Checks the counters kept as key=value lines in the statistics file and the labelled items shown
 * in the module's description line. Each test makes its own DataRoot, seeds files through it,
 * calls the code and mostly compares whole files, so line order and untouched text count as
 * results too. Additions change the statistics file, while summary calls rewrite the description;
 * applying settings, the daily reset and the startup summary tie the two together. A reset
 * threshold, set directly or through the main settings, sends a counter that passes it back to
 * zero.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stats.h"

namespace tidyd {
namespace {

using test::DataRoot;

// The lines ahead of the description. They stand in the expected text as well, so a rewrite that
// disturbs them fails.
const char kModulePropHead[] = "id=tidyd\nname=tidyd\nversion=1.0\n";

TEST(Stats, AddingCreatesAndAccumulates) {
  DataRoot root;
  EXPECT_EQ(stats_add_one("trash", 5), 5);
  EXPECT_EQ(stats_add_one("trash", 5), 10);
  EXPECT_EQ(root.read(paths::kStatsFile), "trash=10\n");
  // A counter may go below zero; -1 is stored as it is.
  EXPECT_EQ(stats_add_two("empty_files", 2, "empty_dirs", -1), std::make_pair(2, -1));
  // A key repeated in one call is added in turn, and each result shows the total at that point: 10
  // becomes 11, then 12.
  EXPECT_EQ(stats_add({{"trash", 1}, {"neicun", 300}, {"trash", 1}}), (std::vector<int>{11, 300, 12}));
  // New keys are appended in the order they first appeared, while existing ones keep their line.
  EXPECT_EQ(root.read(paths::kStatsFile), "trash=12\nempty_files=2\nempty_dirs=-1\nneicun=300\n");
}

TEST(Stats, AddingReadsOldValuesLeniently) {
  DataRoot root;
  struct Case {
    const char* file;
    int delta;
    int value;
    const char* after;
  } cases[] = {
      {"trash= 12abc\n", 1, 13, "trash=13\n"},
      {"trash=-4\n", 1, -3, "trash=-3\n"},
      {"trash=12.9\n", 1, 13, "trash=13\n"},
      {"trash=abc\n", 1, 1, "trash=1\n"},
      {"trash=\n", 1, 1, "trash=1\n"},
      {"trash=1\nx=2\ntrash=7\n", 1, 2, "trash=2\nx=2\ntrash=2\n"},
      {"trash2=9\n trash=9\nfoo bar\nx=1", 1, 1, "trash2=9\n trash=9\nfoo bar\nx=1\ntrash=1\n"},
      {"trash=2147483640\n", 100, 2147483647, "trash=2147483647\n"},
      {"trash=99999999999\n", -1, 2147483646, "trash=2147483646\n"},
  };
  for (const auto& c : cases) {
    root.write(paths::kStatsFile, c.file);
    EXPECT_EQ(stats_add_one("trash", c.delta), c.value) << c.file;
    EXPECT_EQ(root.read(paths::kStatsFile), c.after) << c.file;
  }
}

TEST(Stats, ThresholdZeroesACounterThatPassesIt) {
  DataRoot root;
  struct Case {
    int threshold;
    int before;
    int delta;
    int value;
  } cases[] = {{100, 98, 5, 0}, {100, 95, 5, 100}, {0, 98, 5, 103}, {-1, 98, 5, 103}, {1, 1, 1, 0}};
  for (const auto& c : cases) {
    stats_set_reset_threshold(c.threshold);
    stats_set("trash", std::to_string(c.before));
    EXPECT_EQ(stats_add_one("trash", c.delta), c.value) << c.threshold << " " << c.before;
    // The stored value must agree with the returned one, including after a reset.
    EXPECT_EQ(stats_get("trash"), std::to_string(c.value));
  }
}

// Reading returns the raw text after the equals sign, spaces included, whereas adding parses it as
// a number. A missing file or key reads as 0, and a last line without a line feed is still found.
TEST(Stats, GetReadsTheFirstLineUntrimmed) {
  DataRoot root;
  EXPECT_EQ(stats_get("trash"), "0");  // no file
  root.write(paths::kStatsFile, "trash2=4\ntrash=  5 \ntrash=6\nlast_run_regular=12-18 09:05:07");
  EXPECT_EQ(stats_get("trash"), "  5 ");
  EXPECT_EQ(stats_get("trash2"), "4");
  EXPECT_EQ(stats_get("last_run_regular"), "12-18 09:05:07");
  EXPECT_EQ(stats_get("neicun"), "0");
}

TEST(Stats, SetManyWritesEveryKeyInBatches) {
  DataRoot root;
  root.write(paths::kStatsFile, "k3=old\n# note\n");
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 11; ++i) kv.emplace_back("k" + std::to_string(i), std::to_string(i * 10));
  stats_set_many(kv);
  // k3 already has a line and is replaced where it stands; the other ten follow the note in index
  // order.
  std::string expected = "k3=30\n# note\n";
  for (int i = 0; i < 11; ++i)
    if (i != 3) expected += "k" + std::to_string(i) + "=" + std::to_string(i * 10) + "\n";
  EXPECT_EQ(root.read(paths::kStatsFile), expected);
  // A value that would break the line structure is not written.
  stats_set("k1", "1\nk2=7");
  EXPECT_EQ(stats_get("k2"), "20");
}

// Items are joined by a bar with spaces around it. A known label is updated in place, a new one
// goes to the end, and plain text already there is kept. The fourth row guards against matching a
// label that is only the beginning of a longer one. Without a description line the file stays as
// it was.
TEST(Stats, SummaryItemsInTheDescriptionLine) {
  DataRoot root;
  struct Case {
    const char* description;  // nullptr: the file has no description line
    std::vector<std::pair<std::string, std::string>> items;
    const char* after;
  } cases[] = {
      {"description=", {{"垃圾", "3"}}, "description=垃圾: 3"},
      {"description=垃圾: 3 | 空文件: 1", {{"空文件", "9"}, {"今日清理", "20"}},
       "description=垃圾: 3 | 空文件: 9 | 今日清理: 20"},
      {"description=维护守护进程", {{"垃圾", "1"}}, "description=维护守护进程 | 垃圾: 1"},
      {"description=空文件夹: 4 | 空文件: 2", {{"空文件", "5"}}, "description=空文件夹: 4 | 空文件: 5"},
      {nullptr, {{"垃圾", "1"}}, nullptr},
  };
  for (const auto& c : cases) {
    std::string before = std::string(kModulePropHead) + (c.description ? std::string(c.description) + "\n" : "") + "author=x\n";
    root.write(paths::kModuleProp, before);
    summary_set(c.items);
    std::string want = c.after ? std::string(kModulePropHead) + c.after + "\nauthor=x\n" : before;
    EXPECT_EQ(root.read(paths::kModuleProp), want) << (c.description ? c.description : "(none)");
  }
  summary_set_int("垃圾", -2);
  EXPECT_NE(root.read(paths::kModuleProp).find("author=x"), std::string::npos);

  unlink(root.host(paths::kModuleProp).c_str());
  summary_set_int("垃圾", 1);
  EXPECT_FALSE(root.has(paths::kModuleProp));  // never created
}

TEST(Stats, SettingsResetCountersPastTheThreshold) {
  DataRoot root;
  root.write(paths::kMainSettings, "统计清零=100\n");
  // Only trash at 150 and process at 101 are reset, along with the second trash line. empty_files
  // sits exactly on the limit, and the other three keys exceed it but are not subject to the
  // reset.
  root.write(paths::kStatsFile,
             "trash=150\ntotal_cleaned_gb=500.5\nempty_files=100\nprocess=101\nlast_run_regular=999\n"
             "trash=20\nunknown=500\n");
  root.write(paths::kModuleProp, std::string(kModulePropHead) + "description=垃圾: 150 | 空文件: 100 | 清理脏块: 1\n");
  apply_global_settings();

  EXPECT_EQ(root.read(paths::kStatsFile),
            "trash=0\ntotal_cleaned_gb=500.5\nempty_files=100\nprocess=0\nlast_run_regular=999\n"
            "trash=0\nunknown=500\n");
  // The process counter had no item in the description, so its reset appends one with 0.
  EXPECT_EQ(root.read(paths::kModuleProp), std::string(kModulePropHead) + "description=垃圾: 0 | 空文件: 100 | 清理脏块: 1 | " +
                                               std::string(paths::kProcessLabel) + ": 0\n");
  std::string log = root.read(paths::kMainLog);
  EXPECT_NE(log.find("] 清理垃圾超过100，已清零\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] " + std::string(paths::kProcessLabel) + "超过100，已清零\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("清理脏块超过"), std::string::npos);
  EXPECT_EQ(log.find("空文件超过"), std::string::npos);

  // Without a threshold nothing is checked.
  root.write(paths::kMainSettings, "统计清零=0\n");
  root.write(paths::kStatsFile, "trash=150\n");
  apply_global_settings();
  EXPECT_EQ(root.read(paths::kStatsFile), "trash=150\n");
}

// Only the figure for today returns to 0, in both files; the running total of 900 stays.
TEST(Stats, DailyResetZeroesToday) {
  DataRoot root;
  root.write(paths::kStatsFile, "neicun=900\ntd_neicun=500\n");
  root.write(paths::kModuleProp, std::string(kModulePropHead) + "description=清理内存: 900 | 今日清理: 500\n");
  daily_reset();
  EXPECT_EQ(root.read(paths::kStatsFile), "neicun=900\ntd_neicun=0\n");
  EXPECT_EQ(root.read(paths::kModuleProp), std::string(kModulePropHead) + "description=清理内存: 900 | 今日清理: 0\n");
}

TEST(Stats, StartupSummaryShowsTheHeadlineFigures) {
  DataRoot root;
  struct Case {
    const char* gb;
    const char* shown;
  } cases[] = {{"5120.7", "5"}, {"2047", "1"}, {"-3000", "0"}, {"abc", "0"}, {"+4096", "4"}};
  for (const auto& c : cases) {
    root.write(paths::kStatsFile, std::string("total_cleaned_gb=") + c.gb +
                                      "\ntotal_cleaned_segments=33\nneicun=77\ntd_neicun=4\n");
    root.write(paths::kModuleProp, std::string(kModulePropHead) + "description=\n");
    publish_startup_summary();
    EXPECT_EQ(root.read(paths::kModuleProp),
              std::string(kModulePropHead) + "description=清理脏块: " + c.shown + " | 清理脏段: 33 | 清理内存: 77 | 今日清理: 4\n")
        << c.gb;
  }
}

TEST(Stats, LastRunIsALocalTimestamp) {
  DataRoot root;
  stats_record_last_run("regular");
  EXPECT_TRUE(std::regex_match(stats_get(std::string(paths::kLastRunPrefix) + "regular"),
                               std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d)")));
  // A name this long must leave no trace in the file, not even a shortened one.
  stats_record_last_run(std::string(123, 'x'));
  EXPECT_EQ(root.read(paths::kStatsFile).find("xxx"), std::string::npos);
}

// Eight threads update the same file while some also read it. An update that read the file before
// another's write and saved after it would lose counts and leave a total too low. The sums hold
// only while no reset threshold is in force.
TEST(Stats, ConcurrentAddsAreNotLost) {
  DataRoot root;
  constexpr int kThreads = 8, kAdds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kAdds; ++i) {
        stats_add_one("trash", 1);
        if (t % 2 == 0) stats_add_two("neicun", 2, "td_neicun", 1);
        if (i % 10 == 0) stats_get("trash");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats_get("trash"), std::to_string(kThreads * kAdds));
  // Only the four even-numbered threads add here: 4 times 100 times 2 is 800, and half of that for
  // td_neicun.
  EXPECT_EQ(stats_get("neicun"), std::to_string(kThreads / 2 * kAdds * 2));
  EXPECT_EQ(stats_get("td_neicun"), std::to_string(kThreads / 2 * kAdds));
}

}  // namespace
}  // namespace tidyd
