/*
 * Runs the logcat clearing task and the file classifying task whole against a simulated device,
 * then judges them by what they leave behind: the commands in the device's journal, lines in its
 * log files, the stored total and the module description. Fixture files under the device's
 * directory decide how its logcat answers. Log state is reset before and after each run, and the
 * notifier gets time to go idle before the device goes away, so that one run does not spill into
 * the next.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/memory_copies.h"
#include "core/paths.h"
#include "core/stats.h"
#include "notify/notifier.h"
#include "storage/guilei_task.h"
#include "storage/logcat_task.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

std::vector<std::vector<std::string>> logcat_calls(const test::SimDevice& dev) {
  std::vector<std::vector<std::string>> out;
  for (auto& c : dev.journal_calls())
    if (c[0] == "logcat") out.push_back(c);
  return out;
}

TEST(LogcatTask, ClearsAllBuffersOrFallsBackToThePlainClear) {
  struct Case {
    const char* fixture;
    size_t calls;
    const char* line;
    std::string_view log;  // a failure goes to the error log
  } cases[] = {
      {nullptr, 1, "✅ logcat 缓存已清空", paths::kMainLog},
      {"logcat_no_all", 2, "✅ logcat 缓存已清空", paths::kMainLog},
      {"fail/logcat", 2, "❌ 清空 logcat 缓存失败", paths::kCrashLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "plain");
    test::SimDevice dev;
    log_reset_for_test();
    if (c.fixture) {
      test::make_dirs(dev.dir() + "/fixtures/fail");
      test::write_file(dev.dir() + "/fixtures/" + c.fixture, "");
    }
    // The result is 0 even when both clears fail, so the failure has to be read from the log line
    // and from which log holds it.
    EXPECT_EQ(run_logcat_task(), 0);
    auto calls = logcat_calls(dev);
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"logcat", "-b", "all", "-c"}));
    if (c.calls == 2) {
      EXPECT_EQ(calls[1], (std::vector<std::string>{"logcat", "-c"}));
    }
    EXPECT_NE(test::read_file(dev.host(c.log)).find(c.line), std::string::npos);
    Notifier::wait_idle(5000);
    log_reset_for_test();
  }
}

TEST(ClassifyTask, CountsReportsAndKeepsTheTotal) {
  test::SimDevice dev;
  log_reset_for_test();
  test::write_file(dev.host("/data/media/0/Download/a.jpg"), "a");
  test::write_file(dev.host("/data/media/0/Download/b.jpg"), "b");
  // The heading line does not count as a rule, which is why the log below reports one rule and not
  // two.
  test::write_file(dev.host(paths::kClassifyRules), "# 归类\n/sdcard/Download+*.jpg+/sdcard/Pictures/Saved\n");
  set_memory_copy(MemoryCopy::ClassifyRules, test::read_file(dev.host(paths::kClassifyRules)));
  EXPECT_EQ(run_classify_task(), 0);
  EXPECT_TRUE(test::exists(dev.host("/data/media/0/Pictures/Saved/a.jpg")));
  EXPECT_EQ(stats_get("guilei_files"), "2");
  std::string log = test::read_file(dev.host(paths::kMainLog));
  EXPECT_NE(log.find("开始文件归类-规则数量: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("✅文件归类完成，本次成功归类: 2 个文件"), std::string::npos) << log;
  EXPECT_NE(test::read_file(dev.host(paths::kModuleProp)).find("文件归类: 2"), std::string::npos);
  Notifier::wait_idle(5000);
  log_reset_for_test();
}

}  // namespace
}  // namespace tidyd
