/*
 * Checks the key=value settings code in two ways: lookups on text held in memory, and writes,
 * migration and publishing on files under a DataRoot, whose host() gives the real path behind a
 * device path. The file tests store a whole text, make one call and compare the resulting bytes,
 * since the writer has to keep the lines it does not own. The last three tests cover what a single
 * call cannot show: writers that share config_lock(), a reader that takes no lock, and a write
 * that runs out of space.
 */
#include <glob.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "core/fileio.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/stats.h"

namespace tidyd {
namespace {

using test::DataRoot;

// Task codes in the form task_enabled() takes. With kSample, 4 reads 微信清理, 3 reads QQ清理 and 9
// reads 文件归类.
constexpr int kWx = 4, kQq = 3, kGuilei = 9;

// Order matters here: the commented 通知 comes before the real one and dup=first before dup=second,
// so a lookup that ignores '#' or takes the last match gives a different answer. The last line has
// no line feed, to show that it is still read.
const char kSample[] =
    "# 通知=0\n"
    "   微信清理 =  开启  \r\n"
    "QQ清理=ON\n"
    "文件归类=ON\n"
    "通知=0 # 备注\n"
    "a=b=c\n"
    "dup=first\n"
    "dup=second\n"
    "bare line\n"
    "last=1";

// The first matching line wins, and a line splits at its first '=', so "a=b=c" gives "b=c". Spaces
// and the carriage return around key and value are dropped. A '#' makes a comment only at the
// start of a line, so 通知 keeps "0 # 备注". Key case counts: qq清理 finds nothing.
TEST(Settings, StandardLookup) {
  struct Case {
    const char* key;
    std::optional<std::string_view> value;
  } cases[] = {
      {"微信清理", "开启"}, {"QQ清理", "ON"},     {"通知", "0 # 备注"}, {"a", "b=c"},
      {"dup", "first"},     {"bare line", {}},    {"# 通知", {}},       {"last", "1"},
      {"qq清理", {}},       {"missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(config_get(kSample, c.key), c.value) << c.key;

  EXPECT_TRUE(config_get_bool(kSample, "通知", true));  // "0 # 备注" is no boolean
  EXPECT_FALSE(config_get_bool(kSample, "QQ清理", false));
  EXPECT_TRUE(task_enabled(kSample, kWx));
  EXPECT_FALSE(task_enabled(kSample, kQq));
  EXPECT_FALSE(task_enabled(kSample, kGuilei));  // present but not a boolean: off, not the default
  // With no text the built-in defaults show: 9 is on without its key, while 4 is off.
  EXPECT_TRUE(task_enabled("", kGuilei));
  EXPECT_FALSE(task_enabled("", kWx));
  EXPECT_FALSE(task_enabled("", 12));
}

// parse_bool_word() takes exact words and does not trim, so " 1" is refused here although
// config_get() would have removed the space. "ON" is no boolean either, which is why QQ清理=ON
// yields the fallback in the lookup test.
TEST(Settings, BooleanAndIntegerWords) {
  for (const char* w : {"1", "on", "true", "yes", "开启"}) EXPECT_EQ(parse_bool_word(w), true) << w;
  for (const char* w : {"0", "off", "false", "no", "关闭"}) EXPECT_EQ(parse_bool_word(w), false) << w;
  for (const char* w : {"ON", "Yes", " 1", "2", "", "开"}) EXPECT_EQ(parse_bool_word(w), std::nullopt) << w;

  // The whole value must be a number that fits an int: 2147483647 passes, one more gives the
  // fallback, and so do "12abc" and an empty value. The fallback 7 equals no valid case, so it
  // cannot be mistaken for a parsed number.
  struct Case {
    const char* text;
    int value;
  } ints[] = {{"n=+5", 5},   {"n=-3", -3},        {"n=2147483647", 2147483647}, {"n=2147483648", 7},
              {"n=12abc", 7}, {"n=", 7},          {"n=1 2", 7},                 {"m=1", 7}};
  for (const auto& c : ints) EXPECT_EQ(config_get_int(c.text, "n", 7), c.value) << c.text;
}

// A switch file may hold a bare word or a keyed line. Lines of other keys are passed over, but a
// line of the wanted key settles the result: "开关=maybe" gives nullopt even though a bare 1
// follows.
TEST(Settings, SwitchFiles) {
  DataRoot root;
  struct Case {
    const char* text;
    std::optional<bool> value;
  } cases[] = {
      {"1", true},
      {"  off \n", false},
      {"# 1\n开关=关闭\n1\n", false},
      {"其他=1\n开启\n", true},
      {"开关=maybe\n1\n", std::nullopt},
      {"其他=1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    root.write(paths::kRedirectSettings, c.text);
    EXPECT_EQ(switch_get(paths::kRedirectSettings, "开关"), c.value) << c.text;
  }
  // A missing file gives the same nullopt as a file without a usable word, so the caller has to
  // supply the default for both.
  EXPECT_EQ(switch_get("/data/adb/tidyd/none.conf", "开关"), std::nullopt);
}

// Duplicates are all rewritten, although a lookup reads just the first. A rewritten line becomes
// plain key=value and loses its carriage return, while other lines keep their bytes, spaces
// included. Appending first ends an unfinished last line ("a=1" becomes "a=1\nb=2\n"), but
// replacing an earlier line adds no final line feed.
TEST(Settings, WriterReplacesEveryLineOfTheKeyOrAppends) {
  DataRoot root;
  struct Case {
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"dup=1\n  x = 2 \n  dup = 3\n", "dup", "9", "dup=9\n  x = 2 \ndup=9\n"},
      {"a=1", "b", "2", "a=1\nb=2\n"},
      {"", "a", "1", "a=1\n"},
      {"#a=1\n", "a", "2", "#a=1\na=2\n"},
      {"a=1\r\nb=2\r\n", "a", "5", "a=5\nb=2\r\n"},
      {"a = x=y\n", "a", "z", "a=z\n"},
      {"a=1\nb=2", "a", "3", "a=3\nb=2"},
  };
  for (const auto& c : cases) {
    root.write(paths::kMainSettings, c.before);
    EXPECT_TRUE(config_set(paths::kMainSettings, c.key, c.value)) << c.before;
    EXPECT_EQ(root.read(paths::kMainSettings), c.after) << c.before;
  }
}

TEST(Settings, WriterRefusals) {
  DataRoot root;
  EXPECT_FALSE(config_set(paths::kMainSettings, "通知", "1"));  // no file yet
  EXPECT_FALSE(root.has(paths::kMainSettings));

  root.write(paths::kMainSettings, "a=1\n");
  // Most of these would not read back as written: "a=b" would split at the wrong place, a line
  // feed would begin a new line, "#a" would become a comment and " a" would be trimmed to another
  // key. An empty value is refused as well.
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"", "1"}, {"a=b", "1"}, {"a\n", "1"}, {"a\r", "1"}, {"a", ""},
               {"a", "1\n"}, {"a", "1\r"}, {"#a", "1"}, {" a", "1"}};
  for (const auto& c : cases) EXPECT_FALSE(config_set(paths::kMainSettings, c.key, c.value)) << c.key << "=" << c.value;
  EXPECT_FALSE(config_set("", "a", "1"));
  EXPECT_EQ(root.read(paths::kMainSettings), "a=1\n");
}

// The inode number tells whether a write took place: a changed text arrives as a new file under
// the same name, while a skipped write keeps both the inode and the back-dated time.
TEST(Settings, UnchangedValueLeavesTheFileAlone) {
  DataRoot root;
  std::string path = root.host(paths::kMainSettings);
  root.write(paths::kMainSettings, "通知 = 1\n");
  timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // The line is rewritten only when its bytes change: "通知 = 1" becomes "通知=1" once.
  EXPECT_TRUE(config_set(paths::kMainSettings, "通知", "1"));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  // The rewrite above left a fresh time and a new inode, so both are set up again as the baseline
  // for the second call.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  EXPECT_TRUE(config_set(paths::kMainSettings, "通知", "1"));
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(main_setting_requests("通知"), kReqGlobalSettings);
}

// The limits depend on the key: 脏块模式 takes 1 but not 2, 统计清零 goes up to the largest int but not
// below 0, and 微信时间 allows 3 but not 8 before the time. Spaces around a number pass (" 0 "), but a
// key with a trailing space is unknown.
TEST(Settings, SingleKeyValidation) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"脏块模式", "1", true},          {"脏块模式", "2", false},        {"脏块模式", "-1", false},
      {"统计清零", "2147483647", true}, {"统计清零", "-1", false},       {"脏段完成阈值", "1e3", false},
      {"脏块完成阈值", " 0 ", true},    {"通知", "开启", true},          {"通知", "ON", false},
      {"回收站", "no", true},           {"SQLite额外优化", "2", false},  {"微信清理", "关闭", true},
      {"logcat清理", "yes", true},      {"归类时间", "23:59", true},     {"归类时间", "24:00", false},
      {"微信时间", "3 02:30", true},    {"微信时间", "8 02:30", false},  {"垃圾时间", "30", true},
      {"垃圾时间", "0", false},         {"unknown", "1", false},         {"微信清理 ", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_main_setting(c.key, c.value), c.ok) << c.key << "=" << c.value;

  // The bits are literal numbers, so they also pin the constants: 通知 gives 0x01, which is
  // kReqGlobalSettings. The three keys with that bit are those apply_global_settings() publishes;
  // 0 means that saving the key posts no request.
  struct Req {
    const char* key;
    unsigned bits;
  } reqs[] = {{"通知", 0x01},   {"SQLite额外优化", 0x01}, {"统计清零", 0x01}, {"清理垃圾", 0x02},
              {"垃圾时间", 0x02}, {"logcat时间", 0x02},  {"回收站", 0},      {"脏块模式", 0}};
  for (const auto& r : reqs) EXPECT_EQ(main_setting_requests(r.key), r.bits) << r.key;
}

// The published values are process-wide and carry over from one case to the next. The second case
// therefore also shows that defaults overwrite what the first one set: 100 goes back to 0 because
// -5 is not accepted.
TEST(Settings, GlobalSettingsArePublished) {
  DataRoot root;
  struct Case {
    std::optional<const char*> file;
    bool notify;
    bool sqlite_extra;
    int threshold;
  } cases[] = {
      {"通知=0\nSQLite额外优化=开启\n统计清零=100\n", false, true, 100},
      {"通知=0 # 备注\nSQLite额外优化=ON\n统计清零=-5\n", true, false, 0},
      {"统计清零=abc\n", true, false, 0},
      {std::nullopt, true, false, 0},
  };
  for (const auto& c : cases) {
    // Without this the last case would still find the file of the case before it. The result is
    // ignored because there may be nothing to remove.
    unlink(root.host(paths::kMainSettings).c_str());
    if (c.file) root.write(paths::kMainSettings, *c.file);
    apply_global_settings();
    EXPECT_EQ(notifications_enabled(), c.notify) << c.file.value_or("(none)");
    EXPECT_EQ(sqlite_extra_enabled(), c.sqlite_extra) << c.file.value_or("(none)");
    EXPECT_EQ(stats_reset_threshold(), c.threshold) << c.file.value_or("(none)");
  }
}

// The old file goes away only once its value is in the main file or the main file already has the
// key, which then wins. With no main file, or with an unknown word, the old file stays and nothing
// is posted.
TEST(Settings, OldNotificationFileMigratesOnce) {
  struct Case {
    std::optional<const char*> main_before;
    std::optional<const char*> old_file;
    std::optional<const char*> main_after;
    bool old_stays;
    bool posted;  // the settings request, so that the switch takes effect at once
  } cases[] = {
      {"x=1\n", "1", "x=1\n通知=1\n", false, true},
      {"x=1", "通知 = off\n", "x=1\n通知=0\n", false, true},
      {"通知=0\n", "1", "通知=0\n", false, false},
      {std::nullopt, "1", std::nullopt, true, false},
      {"x=1\n", "随便", "x=1\n", true, false},
      {"x=1\n", std::nullopt, "x=1\n", false, false},
  };
  for (const auto& c : cases) {
    DataRoot root;
    if (c.main_before) root.write(paths::kMainSettings, *c.main_before);
    if (c.old_file) root.write(paths::kOldNotifyFile, *c.old_file);
    // Drops requests left by earlier work, so that the take at the end of the case sees just what
    // the migration posted.
    loop_request_take();
    migrate_notify_setting();
    std::string label = std::string(c.main_before.value_or("(none)")) + " / " + c.old_file.value_or("(none)");
    EXPECT_EQ(root.has(paths::kMainSettings), c.main_after.has_value()) << label;
    if (c.main_after) {
      EXPECT_EQ(root.read(paths::kMainSettings), *c.main_after) << label;
    }
    EXPECT_EQ(root.has(paths::kOldNotifyFile), c.old_stays) << label;
    EXPECT_EQ(loop_request_take() == kReqGlobalSettings, c.posted) << label;
  }
}

// config_set() reads the whole file, changes it and puts it back, so two writers without a common
// lock could each start from the same text and the later one would drop the other's key. The
// caller holds config_lock(); as a std::mutex it must not be locked again further down.
TEST(Settings, ConcurrentWritersLoseNoKey) {
  DataRoot root;
  root.write(paths::kMainSettings, "# 设置\n");
  constexpr int kThreads = 8, kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        std::lock_guard<std::mutex> hold(config_lock());
        config_set(paths::kMainSettings, key, "v" + std::to_string(k));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string text = root.read(paths::kMainSettings);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(config_get(text, "k" + std::to_string(t) + "_" + std::to_string(k)), "v" + std::to_string(k));
}

TEST(Settings, ReaderNeverSeesAHalfWrittenFile) {
  DataRoot root;
  constexpr int kKeys = 200;
  std::string initial;
  // The text comes to 41490 bytes, so a reader that met a partly written file would miss lines or
  // the last key.
  for (int k = 0; k < kKeys; ++k) initial += "key" + std::to_string(k) + "=" + std::string(200, 'a') + "\n";
  root.write(paths::kMainSettings, initial);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    std::string text;
    // At least ten successful reads are required, even if the writers finish before the reader
    // gets going.
    while (!done.load() || reads.load() < 10) {
      if (read_file_capped(paths::kMainSettings, text) != 0) {
        ++bad;
        continue;
      }
      ++reads;
      int lines = 0;
      for (char ch : text) lines += ch == '\n';
      // The line count is tested first, so back() is not reached when the text is empty.
      if (lines != kKeys || text.back() != '\n' || !config_get(text, "key" + std::to_string(kKeys - 1))) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard<std::mutex> hold(config_lock());
        // Writer w has its own 50 keys (w=3 covers key150 to key199), so the number of lines stays
        // at 200. Value lengths vary from 100 to 299, which keeps changing the file size.
        config_set(paths::kMainSettings, "key" + std::to_string((w * 50 + i) % kKeys),
                   std::string(100 + (i * 37) % 200, static_cast<char>('b' + w)));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Settings, FailedWriteLeavesTheOldFile) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  DataRoot root;
  std::string dir = root.host(paths::kDataDir);
  if (mount("tidyd-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount tmpfs: " << strerror(errno);
  // Declared after root, so it is destroyed first and the mount is gone before root's destructor
  // runs, also when a test ends early.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  const std::string old = "通知=1\n清理垃圾=开启\n";
  root.write(paths::kMainSettings, old);
  // Fill the file system so that the temporary copy cannot be written whole.
  test::sh("dd if=/dev/zero of='" + dir + "/filler' bs=4k 2>/dev/null");

  EXPECT_FALSE(config_set(paths::kMainSettings, "垃圾时间", std::string(60000, '1')));
  EXPECT_EQ(root.read(paths::kMainSettings), old);
  // A failed write must also remove its temporary copy, which would be named after the settings
  // file with a further suffix.
  glob_t g{};
  EXPECT_EQ(glob((root.host(paths::kMainSettings) + ".*").c_str(), 0, nullptr, &g), GLOB_NOMATCH);
  globfree(&g);
}

}  // namespace
}  // namespace tidyd
