/*
 * Checks the daemon's log files on a temporary data root: which file a message goes to, how a line
 * is stamped and cut, and how files are cleared, trimmed and taken over from an old path. The
 * logger keeps state for the whole process, such as the time offset and open files, so DataRoot
 * resets it on the way in and out. Tests that change the zone or race on the first open call
 * log_reset_for_test themselves. Most checks read the files back; the rest call the routing, time
 * and summary functions directly.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <barrier>
#include <regex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/data_root.h"

namespace tidyd {
namespace {

using test::DataRoot;

std::string_view file_name(LogFile f) {
  switch (f) {
    case LogFile::Main: return paths::kMainLog;
    case LogFile::Error: return paths::kCrashLog;
    case LogFile::Feature: return paths::kFeatureLog;
  }
  return "";
}

// The count includes ".", ".." and the descriptor that opendir holds, so just the difference
// between two calls means anything.
int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(Log, MessageTextChoosesTheFile) {
  DataRoot root;
  struct Case {
    std::string message;
    LogFile file;
  } cases[] = {
      {"进程压制 com.example.notes", LogFile::Feature},
      {"进程 压制 需紧挨", LogFile::Main},
      {"进程冻结 com.example.notes 120MB", LogFile::Feature},
      {"运存压制已启动", LogFile::Feature},
      {"极速唤醒 com.example.notes", LogFile::Feature},
      {"重定向 /sdcard/Download/a.apk", LogFile::Feature},
      {std::string(paths::kFeatureLogPrefix) + "已开启", LogFile::Feature},
      {"正在编译 com.example.notes", LogFile::Feature},
      {"重启检查编译开始", LogFile::Feature},
      {"✅数据库优化完成，处理了 3 个数据库", LogFile::Feature},
      {"开启数据库优化", LogFile::Feature},
      {"开启额外优化开始数据库++优化", LogFile::Feature},
      {"提示: 进程冻结 不在行首", LogFile::Main},
      {"✅编译完成 12 个", LogFile::Feature},
      {"编译完成 12 个", LogFile::Main},
      {"❌部分应用编译完成", LogFile::Feature},  // the feature rule comes before the error words
      {"❌F2FS脏块清理超时", LogFile::Main},
      {"❌当前脏块已低于阈值", LogFile::Main},
      {"❌仅部分清理", LogFile::Main},
      {"❌不是F2FS文件系统", LogFile::Main},
      {"❌清理出错", LogFile::Error},
      {"删除失败: /data/x", LogFile::Error},
      {"错误: 无法读取", LogFile::Error},
      {"清理任务异常 task=regular，已退出本次任务", LogFile::Error},
      {"控制端口不可用", LogFile::Error},
      {"无法加入队列", LogFile::Error},
      {"⚠️存储空间不足", LogFile::Main},
      {"🏔开始规则垃圾清理", LogFile::Main},
  };
  for (const auto& c : cases) {
    // Clearing before each row means that text found in a file came from this message. Some rows
    // look alike but differ in one detail: "✅编译完成" goes to the feature log, while the same words
    // without the mark go to the main log.
    ASSERT_TRUE(clear_log(LogWhich::All));
    log_line(c.message);
    for (LogFile f : {LogFile::Main, LogFile::Error, LogFile::Feature}) {
      bool has = root.read(file_name(f)).find(c.message) != std::string::npos;
      EXPECT_EQ(has, f == c.file) << c.message << " in " << file_name(f);
    }
    EXPECT_EQ(log_route(c.message), c.file) << c.message;
  }
}

TEST(Log, LineIsStampedAndTerminated) {
  DataRoot root;
  log_line("🏔开始规则垃圾清理");
  log_fmt("清理了 %d 个项目", 3);
  std::regex line(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] 🏔开始规则垃圾清理\n\[\d\d-\d\d \d\d:\d\d:\d\d\] 清理了 3 个项目\n)");
  EXPECT_TRUE(std::regex_match(root.read(paths::kMainLog), line)) << root.read(paths::kMainLog);
}

TEST(Log, TimestampUsesTheOffsetTakenOnce) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // The reset makes the logger forget its stored offset, so the next time call reads the new zone.
  auto with_tz = [](const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    log_reset_for_test();
  };
  with_tz("UTC0");
  EXPECT_EQ(utc_offset_seconds(), 0);
  EXPECT_EQ(local_timestamp(1702890307), "12-18 09:05:07");
  // POSIX zone strings count west of UTC as positive, so CST-8 is eight hours ahead: 8 * 3600 =
  // 28800. The time below is 28800 seconds earlier than the UTC one and therefore shows the same
  // clock reading.
  with_tz("CST-8");
  EXPECT_EQ(local_timestamp(1702861507), "12-18 09:05:07");
  EXPECT_EQ(utc_offset_seconds(), 28800);
  // A later change of zone is not seen until the offset is taken again.
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(utc_offset_seconds(), 28800);
  EXPECT_EQ(local_timestamp(1702861507), "12-18 09:05:07");

  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  log_reset_for_test();
}

TEST(Log, LongMessageIsCutToOneLineOf1023Bytes) {
  DataRoot root;
  std::string message;
  while (message.size() < 2000) message += "啊";  // three bytes each: the cut falls inside one
  log_line(message);
  std::string text = root.read(paths::kMainLog);
  // The 1023 bytes include the newline at index 1022. The stamp "[MM-DD hh:mm:ss] " takes 17, so
  // the message starts at index 17.
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), 1022u);
  EXPECT_EQ(text.substr(17, 30), message.substr(0, 30));
}

TEST(Log, ClearedLogsStartAgainAtTheBeginning) {
  DataRoot root;
  log_line("一行主日志");
  log_line("❌一行错误");
  log_line("进程冻结 一行功能");
  ASSERT_TRUE(clear_log(LogWhich::All));
  for (LogFile f : {LogFile::Main, LogFile::Error, LogFile::Feature}) EXPECT_EQ(root.read(file_name(f)), "");
  log_line("清空之后");
  std::string text = root.read(paths::kMainLog);
  // A write position kept from before the clear would leave a gap of NUL bytes ahead of the new
  // line.
  EXPECT_EQ(text.find("[", 0), 0u);
  EXPECT_EQ(text.substr(17), "清空之后\n");

  log_line("❌再来一行");
  ASSERT_TRUE(clear_log(LogWhich::Error));
  EXPECT_EQ(root.read(paths::kCrashLog), "");
  EXPECT_EQ(root.read(paths::kMainLog).substr(17), "清空之后\n");
}

TEST(Log, FeatureLogIsTrimmedAt10240Bytes) {
  struct Case {
    size_t existing;
    // The limit itself counts as full: 10240 bytes are emptied, 10000 are kept.
    bool emptied;
  } cases[] = {{10300, true}, {10240, true}, {10000, false}};
  for (const auto& c : cases) {
    DataRoot root;
    root.write(paths::kFeatureLog, std::string(c.existing, 'x'));
    feature_log_trim();
    EXPECT_EQ(root.read(paths::kFeatureLog).size(), c.emptied ? 0 : c.existing) << c.existing;
  }

  // The size the daemon tracks follows its own writes and a clear.
  DataRoot root;
  root.write(paths::kFeatureLog, std::string(10000, 'x'));
  feature_log_trim();
  // The line adds 331 bytes: 17 for the stamp, 13 for the prefix, 300 letters and a newline. The
  // total of 10331 is over the limit.
  log_line("进程冻结 " + std::string(300, 'y'));
  feature_log_trim();
  EXPECT_EQ(root.read(paths::kFeatureLog), "");
  log_line("进程冻结 " + std::string(10300, 'y'));  // cut to one line, far below the limit
  // With the line above, eleven lines of 1023 bytes make 11253, over the limit. If the clear did
  // not reset the tracked size, the trim below would empty a file that holds one short line.
  for (int i = 0; i < 10; ++i) log_line("进程冻结 " + std::string(1000, 'y'));
  ASSERT_TRUE(clear_log(LogWhich::Feature));
  log_line("进程冻结 短行");
  feature_log_trim();
  EXPECT_NE(root.read(paths::kFeatureLog), "");
}

// With no feature log yet, the first line written brings the old file's text in ahead of it and
// the old file disappears. If a feature log exists, it wins and the old file stays untouched.
TEST(Log, OldFeatureLogIsTakenOverOnce) {
  {
    DataRoot root;
    root.write(paths::kOldFeatureLog, "旧的一行\n");
    log_line("进程冻结 新的一行");
    std::string text = root.read(paths::kFeatureLog);
    EXPECT_EQ(text.rfind("旧的一行\n", 0), 0u);
    EXPECT_NE(text.find("新的一行"), std::string::npos);
    EXPECT_FALSE(root.has(paths::kOldFeatureLog));
  }
  {
    DataRoot root;
    root.write(paths::kFeatureLog, "现有\n");
    root.write(paths::kOldFeatureLog, "旧的一行\n");
    log_line("进程冻结 新的一行");
    EXPECT_EQ(root.read(paths::kFeatureLog).find("旧的一行"), std::string::npos);
    EXPECT_TRUE(root.has(paths::kOldFeatureLog));
  }
}

TEST(Log, FirstLinesFromManyThreadsShareOneDescriptor) {
  DataRoot root;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    log_reset_for_test();
    int before = open_fd_count();
    // The barrier releases the threads together, so that they compete for the first open. Two
    // threads both opening the file would raise the count by more than one.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        log_line("线程 " + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(open_fd_count(), before + 1) << "round " << round;
  }
  std::string text = root.read(paths::kMainLog);
  // The resets close the log but keep its content, so 8 threads times 20 rounds must leave 160
  // lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kRounds);
}

TEST(Log, UnopenableLogIsSkippedAndTriedAgain) {
  DataRoot root;
  std::string dir = root.host(paths::kDataDir);
  test::sh("rm -rf '" + dir + "'");
  log_line("没有目录");
  // The failed open must not be remembered: once the directory is back, the next line is written.
  // The earlier line is dropped rather than queued, as the exact comparison shows.
  EXPECT_FALSE(clear_log(LogWhich::Main));
  test::make_dirs(dir);
  log_line("有目录了");
  EXPECT_EQ(root.read(paths::kMainLog).substr(17), "有目录了\n");
}

// Megabytes are divided by 1000 and ties go to the even digit: 1015 gives 1.015 and so 1.02, and
// 1025 also gives 1.02. A plain "%.2f" would print 0.01 for 5 MB, because the double nearest to
// 0.005 lies slightly above it. A count of -1 leaves out the item part, 3.7 seconds become 3, and
// the summary is appended to the text already in out.
TEST(Log, CleanSummaryRoundsHalfToEven) {
  struct Case {
    long long count;
    double megabytes;
    double seconds;
    const char* text;
  } cases[] = {
      {12, 1536, 3.7, "12 个项目, 1.54 GB (1536 MB), 耗时 3 s"},
      {-1, 1015, 0, "1.02 GB (1015 MB), 耗时 0 s"},
      {0, 1025, 2, "0 个项目, 1.02 GB (1025 MB), 耗时 2 s"},
      {3, 5, 1, "3 个项目, 0.00 GB (5 MB), 耗时 1 s"},
      {1, 15, 1, "1 个项目, 0.02 GB (15 MB), 耗时 1 s"},
      {7, 123456, 61, "7 个项目, 123.46 GB (123456 MB), 耗时 61 s"},
  };
  for (const auto& c : cases) {
    std::string out = "✅完成: ";
    format_clean_summary(out, c.count, c.megabytes, c.seconds);
    EXPECT_EQ(out, std::string("✅完成: ") + c.text);
  }
}

}  // namespace
}  // namespace tidyd
