// Notifications end to end on the simulated device: the fake am plays the companion app.
#include "notify/notifier.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "notify/companion_app.h"
#include "notify/notify_text.h"
#include "core/paths.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

using Call = std::vector<std::string>;

// The helpers read the device's journal of tool calls, which keeps growing during a test. Counts
// are therefore totals since the test began, not since the last notification.
class NotifierTest : public ::testing::Test {
 protected:
  // Companion state outlives a single notification, such as the grant made once per process, so it
  // is reset to keep one test from changing the next.
  void SetUp() override { companion::reset_for_test(); }
  void TearDown() override {
    // Detached deliveries must end before the device goes away.
    for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Progress updates share state between calls, such as the five-second limit on bringing the
    // app up; clearing it lets the next test start with a first update.
    Notifier::progress_reset_for_test();
  }

  // Matches on the tool and its first argument. The size check comes first, so a call without
  // arguments is passed over before c[1] is read.
  std::vector<Call> calls(std::string_view tool, std::string_view sub) const {
    std::vector<Call> out;
    for (auto& c : dev.journal_calls())
      if (c.size() > 1 && c[0] == tool && c[1] == sub) out.push_back(c);
    return out;
  }
  std::vector<Call> broadcasts() const { return calls("am", "broadcast"); }
  // Keeps the posts among the "cmd notification" calls; the size check guards c[2] for shorter
  // calls.
  std::vector<Call> fallbacks() const {
    std::vector<Call> out;
    for (auto& c : calls("cmd", "notification"))
      if (c.size() > 2 && c[2] == "post") out.push_back(c);
    return out;
  }
  size_t grants() const {
    size_t n = 0;
    for (auto& c : calls("cmd", "package"))
      if (c.size() > 2 && c[2] == "grant") ++n;
    return n;
  }

  test::SimDevice dev;
};

// The value after "--es KEY" in an am call; "<none>" when the extra is absent.
std::string extra(const Call& c, std::string_view key) {
  // The bound leaves room for the key and the value after "--es", so an extra cut off at the end
  // counts as absent. Adding to i instead of subtracting from size() keeps short calls from
  // wrapping around.
  for (size_t i = 0; i + 2 < c.size(); ++i)
    if (c[i] == "--es" && c[i + 1] == key) return c[i + 2];
  return "<none>";
}

// Whether an am call's "-f" flags include stopped packages (0x20).
bool includes_stopped(const Call& c) {
  auto f = std::find(c.begin(), c.end(), "-f");
  // The flags are read as hexadecimal, so "0x20" gives 32 and passes the mask, while "0x10" gives
  // 16 and does not. A missing "-f", or one without a value, counts as not included.
  return f != c.end() && f + 1 != c.end() && (std::stoul(f[1], nullptr, 16) & 0x20) != 0;
}

// The fresh device's app is cold: its first broadcast arrives after about a second.
TEST_F(NotifierTest, AcknowledgedBroadcastCarriesItsExtrasAndNeedsNoFallback) {
  Notifier::notify("清理完成", "释放 12 MB", "task-7", "task", "regular");

  auto b = broadcasts();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(extra(b[0], "title"), "清理完成");
  EXPECT_EQ(extra(b[0], "message"), "释放 12 MB");
  EXPECT_EQ(extra(b[0], "notification_id"), "task-7");
  EXPECT_EQ(extra(b[0], "task"), "regular");
  EXPECT_EQ(extra(b[0], "ack_id"), "task-7");
  // The last two arguments are a key and its value, so the key sits at size() - 2.
  EXPECT_EQ(b[0][b[0].size() - 2], "ack_id") << "the acknowledgement id is the last extra";
  EXPECT_TRUE(fallbacks().empty());
  EXPECT_EQ(grants(), 1u);
  EXPECT_TRUE(includes_stopped(b[0]));
  EXPECT_EQ(calls("am", "start").size(), 1u) << "the app was ready after the first start method";
  EXPECT_TRUE(companion::g_reachable.load());
  // The acknowledgement file must be gone once it has been seen, or a later notification with the
  // same identifier could take it for its own.
  EXPECT_FALSE(test::exists(dev.host(paths::kCompanionAckDir) + "/" + ack_file_name("task-7")));
}

// After a force-stop, with neither "cmd package unstop" nor a start bringing it back, only a
// broadcast that includes stopped packages reaches the app.
TEST_F(NotifierTest, AForceStoppedAppStillReceivesTheBroadcast) {
  ASSERT_EQ(test::sh("'" + dev.host(paths::kAm) + "' force-stop " + std::string(paths::kCompanionPackage)), 0);
  test::write_file(dev.dir() + "/fixtures/app_no_start", "");
  test::make_dirs(dev.dir() + "/fixtures/fail");
  // Makes the "cmd package" calls fail, so the unstop cannot bring the app back; together with
  // app_no_start this leaves the broadcast's own flags to reach it.
  test::write_file(dev.dir() + "/fixtures/fail/cmd-package", "1");
  Notifier::notify("标题", "正文", "stopped-1");
  EXPECT_EQ(broadcasts().size(), 1u);
  EXPECT_TRUE(fallbacks().empty()) << "the broadcast did not reach the stopped app";
  auto services = calls("am", "start-foreground-service");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_TRUE(includes_stopped(services[0]));
}

TEST_F(NotifierTest, GeneratedIdentifierAcknowledgesWithoutNotificationIdExtra) {
  Notifier::notify("标题", "正文");
  // The same text twice on purpose: the generated identifiers must differ even then, or one
  // acknowledgement could answer both.
  Notifier::notify("标题", "正文");
  auto b = broadcasts();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(extra(b[0], "notification_id"), "<none>");
  EXPECT_NE(extra(b[0], "ack_id"), extra(b[1], "ack_id"));
  // The process id in the identifier keeps two processes from generating the same one.
  EXPECT_EQ(extra(b[0], "ack_id").find(std::to_string(getpid())) != std::string::npos, true);
  EXPECT_TRUE(fallbacks().empty());
  EXPECT_EQ(grants(), 1u) << "grants once per process";
}

TEST_F(NotifierTest, UnacknowledgedBroadcastFallsBackWithTextCutAt383Bytes) {
  test::write_file(dev.dir() + "/fixtures/app_no_ack", "");
  const std::string message(500, 'm');
  Notifier::notify("T", message, "long-1");

  auto b = broadcasts();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(extra(b[0], "message"), message) << "the broadcast carries the whole message";
  auto f = fallbacks();
  ASSERT_EQ(f.size(), 1u);
  // "T:" takes 2 bytes, so 381 bytes of the message fill the 383 allowed. Comparing the whole call
  // also fixes the order of tag and text.
  EXPECT_EQ(f[0], (Call{"cmd", "notification", "post", "-t", "T", "long-1", "T:" + message.substr(0, 381)}));
  EXPECT_FALSE(companion::g_reachable.load());
}

// None of these characters is kept in an acknowledgement file name, so the name comes out empty
// and the broadcast, though sent, cannot be confirmed.
TEST_F(NotifierTest, IdentifierWithoutAcknowledgeableCharacterFallsBack) {
  Notifier::notify("标题", "正文", "#%!");
  EXPECT_EQ(broadcasts().size(), 1u);
  auto f = fallbacks();
  ASSERT_EQ(f.size(), 1u);
  // Arguments 0 to 4 are cmd, notification, post, -t and the title, which makes 5 the tag.
  EXPECT_EQ(f[0][5], "#%!") << "the given identifier tags the fallback post";
}

TEST_F(NotifierTest, MissingAppGetsOnlyTheFallbackAndGrantsLater) {
  const std::string app = dev.host(paths::kCompanionInstalledPath);
  // The app is moved aside instead of deleted, so that the second half can bring it back.
  ASSERT_EQ(test::sh("mv '" + app + "' '" + app + ".away'"), 0);
  Notifier::notify("标题", "正文", "n1");
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_EQ(grants(), 0u);
  EXPECT_EQ(fallbacks().size(), 1u);

  ASSERT_EQ(test::sh("mv '" + app + ".away' '" + app + "'"), 0);
  Notifier::notify("标题", "正文", "n2");
  // The notification without the app must not use up the once-per-process grant, or the returning
  // app would go without it.
  EXPECT_EQ(grants(), 1u);
  EXPECT_EQ(broadcasts().size(), 1u);
  // Still the one post from n1: the second notification was acknowledged and added none.
  EXPECT_EQ(fallbacks().size(), 1u);
}

TEST_F(NotifierTest, TenConcurrentNotificationsGrantOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([i] { Notifier::notify("标题", "正文", "c" + std::to_string(i)); });
  // Joining first means that the deliveries have returned before the journal is counted. The
  // identifiers c0 to c9 differ, so each thread waits for its own acknowledgement.
  for (auto& t : threads) t.join();
  EXPECT_EQ(grants(), 1u);
  EXPECT_EQ(broadcasts().size(), 10u);
  EXPECT_TRUE(fallbacks().empty());
}

TEST_F(NotifierTest, AsyncNotificationsFollowTheSwitch) {
  test::write_file(dev.host(paths::kMainSettings), "通知=0\n");
  // Writing the file alone is not relied on; the settings are applied explicitly after each change
  // of the switch.
  apply_global_settings();
  Notifier::notify_async("关闭时", "不应发送");
  EXPECT_EQ(Notifier::in_flight_for_test(), 0);

  test::write_file(dev.host(paths::kMainSettings), "通知=1\n");
  apply_global_settings();
  Notifier::notify_async("开启时", "发送");
  // Waits up to about 10 s for the detached delivery, since notify_async returns before the
  // broadcast has gone out.
  for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto b = broadcasts();
  // One broadcast in total also shows that the call made with the switch off sent nothing late.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(extra(b[0], "title"), "开启时");
}

// Readiness looks at the host's processes, so both halves live in one test: a parallel test with a
// stand-in app process would otherwise make the first half see the app as running.
TEST_F(NotifierTest, StartMethodsAreTriedUntilTheAppIsReady) {
  test::write_file(dev.dir() + "/fixtures/app_no_start", "");
  ASSERT_FALSE(companion::process_running());
  Notifier::notify("标题", "正文", "s1");
  ASSERT_EQ(calls("am", "start").size(), 1u);
  EXPECT_EQ(calls("am", "start-foreground-service").size(), 1u) << "every start method is tried";
  EXPECT_EQ(broadcasts().size(), 1u) << "the broadcast goes out all the same";
  EXPECT_TRUE(fallbacks().empty()) << "the fake app still acknowledges";

  // A running app process counts as ready: no second start method is needed.
  companion::reset_for_test();
  pid_t app = fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    // The package name is passed as argv[0], so a plain sleep shows up in the process list under
    // the app's name. It ends by itself after 30 s if the test stops early.
    execl("/bin/sleep", std::string(paths::kCompanionPackage).c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // fork returns before the child has replaced its command line, so the name may take a moment to
  // appear.
  for (int i = 0; i < 500 && !companion::process_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(companion::process_running());
  Notifier::notify("标题", "正文", "p1");
  kill(app, SIGKILL);
  waitpid(app, nullptr, 0);
  // One start from each half; the unchanged service count below shows that the second half stopped
  // after its first method.
  EXPECT_EQ(calls("am", "start").size(), 2u);
  EXPECT_EQ(calls("am", "start-foreground-service").size(), 1u) << "no second start method this time";
}

TEST_F(NotifierTest, EmptyTitleOrMessageSendsNothing) {
  Notifier::notify("", "正文");
  Notifier::notify("标题", "");
  Notifier::progress("", "x");
  // The whole journal is empty, so not even an unstop, a grant or a start was tried for them.
  EXPECT_TRUE(dev.journal().empty());
}

TEST_F(NotifierTest, ProgressBringsTheAppUpAtMostEveryFiveSeconds) {
  Notifier::progress("编译", "1/3");
  Notifier::progress("编译", "2/3");
  EXPECT_EQ(calls("cmd", "package").size(), 1u) << "one unstop for both updates";
  EXPECT_EQ(calls("am", "start").size(), 1u);
  // Updates start without waiting, and a newer one cuts off one still running: look for the last.
  auto last = [&] {
    for (auto& c : broadcasts())
      if (extra(c, "message") == "2/3") return c;
    // An empty call means "not there yet", which the polling loop below tests for.
    return Call{};
  };
  for (int i = 0; i < 500 && last().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Call b = last();
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(extra(b, "title"), "编译");
  EXPECT_EQ(extra(b, "notification_id"), paths::kProgressId);
  EXPECT_EQ(extra(b, "ack_id"), paths::kProgressId);
  auto action = std::find(b.begin(), b.end(), "-a");
  ASSERT_NE(action, b.end());
  EXPECT_EQ(action[1], paths::kActionProgress);
}

// Processes whose command line holds `needle` (the fake am runs as "bash DIR/system/bin/am ...").
int processes_with(const std::string& needle) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string cmdline = test::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    // The kernel separates the arguments with NUL bytes; with spaces in their place a needle such
    // as "am broadcast" can span two of them.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

TEST_F(NotifierTest, NextProgressKillsAHungBroadcast) {
  test::make_dirs(dev.dir() + "/fixtures/delay");
  // Keeps the fake broadcast running well past the 5 s polling loops, so its end below has to come
  // from the next update.
  test::write_file(dev.dir() + "/fixtures/delay/am-broadcast", "30");
  Notifier::progress("编译", "hung-one");
  // The device's own path is part of the needle, so a fake am of another test running in parallel
  // is not counted.
  const std::string am = dev.host(paths::kAm) + " broadcast";
  for (int i = 0; i < 500 && processes_with(am) < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(processes_with(am), 1);
  Notifier::progress("编译", "next-one");
  for (int i = 0; i < 500 && broadcasts().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The message is an argument of the broadcast, so its text finds the processes of one update and
  // not of the other.
  EXPECT_EQ(processes_with("hung-one"), 0) << "the hung broadcast and its group are gone";
  EXPECT_EQ(processes_with("next-one"), 1);
}

TEST(NotifyText, FallbackTextIsCutWithoutSplittingCharacters) {
  struct Case {
    std::string title, message;
    // 0 means that the exact size is not checked, just the limit, the prefix and the character
    // boundary.
    size_t expect_size;
  } cases[] = {
      {"T", std::string(381, 'a'), 383},   // exactly the limit
      {"T", std::string(382, 'a'), 383},   // one over
      {"T", std::string(10, 'a'), 12},
      {"标题", std::string(200, 'a') + std::string(60, 'x') + "通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知通知", 0},
  };
  // In the last case 6 bytes of title, the colon and 260 letters make 267. The 116 bytes left to
  // the limit hold 38 three-byte characters and 2 bytes of the next, so the cut has to move back
  // to 381.
  for (const Case& c : cases) {
    std::string t = fallback_text(c.title, c.message);
    EXPECT_LE(t.size(), kFallbackTextMax);
    if (c.expect_size) {
      EXPECT_EQ(t.size(), c.expect_size);
    }
    EXPECT_EQ((c.title + ":" + c.message).compare(0, t.size(), t), 0);
    // The byte after the cut starts a character (the cut never leaves half of one).
    std::string whole = c.title + ":" + c.message;
    if (t.size() < whole.size()) {
      // In UTF-8 a byte of the form 10xxxxxx continues a character. A cut after the first byte of
      // E9 80 9A would leave 0x80 next and fail here.
      EXPECT_NE(static_cast<unsigned char>(whole[t.size()]) & 0xC0, 0x80);
    }
  }
}

TEST(NotifyText, AckFileNameKeepsOnlySafeCharacters) {
  EXPECT_EQ(ack_file_name("a-1.b_2"), std::string(paths::kAckPrefix) + "a-1.b_2");
  // Dropping the slashes leaves "..xy", a plain name that cannot lead out of the acknowledgement
  // directory.
  EXPECT_EQ(ack_file_name("../x/y"), std::string(paths::kAckPrefix) + "..xy");
  // With nothing left the result is wholly empty, without the prefix, so a caller can tell that no
  // acknowledgement is possible.
  EXPECT_EQ(ack_file_name("#%!"), "");
  EXPECT_EQ(ack_file_name("通知"), "");
}

}  // namespace
}  // namespace tidyd
