/*
 * Drives task runs against a fake activity manager and a clock that the test moves by hand, then
 * checks the events that come out. A TaskRunScope opens the run, log_line feeds its progress text,
 * and finish() or the end of the scope sends the closing event. The fake manager leaves its
 * arguments in a file; calls() reads these back and parse_event() splits them into fields. Clock
 * and notification switch outlive a test, so EventRoot puts both back. The last test leaves events
 * aside and reads the progress buffer directly.
 */
#include "core/run_context.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

using namespace std::chrono_literals;

// Nanoseconds; atomic, so that a read from an event thread cannot race with the test moving the
// clock.
std::atomic<long long> g_fake_ns{0};
long long fake_clock() { return g_fake_ns.load(); }

// A simulated root with a fake activity manager that keeps each call's argument vector in a file
// of its own (NUL-separated), and the test clock in place.
class EventRoot {
 public:
  explicit EventRoot(bool notify) {
    test::make_dirs(root_.host("/system/bin"));
    test::make_dirs(events_dir());
    const std::string am = root_.host(paths::kAm);
    // The script writes under a temporary name and renames when done, so calls() never picks up a
    // half-written argument list. mktemp gives simultaneous calls a file each.
    test::write_file(am, "#!/bin/sh\nPATH=/usr/bin:/bin\nf=$(mktemp " + events_dir() +
                             "/.call.XXXXXX)\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f\"\n"
                             "mv \"$f\" \"$f.done\"\n");
    chmod(am.c_str(), 0755);
    root_.write(paths::kMainSettings, notify ? "通知=1\n" : "通知=0\n");
    apply_global_settings();
    g_fake_ns = 1'000'000'000'000;
    run_context_set_clock_for_test(fake_clock);
  }
  ~EventRoot() {
    // Event threads map device paths: let them finish before the root goes away.
    for (int i = 0; i < 4000 && task_events_in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
    run_context_set_clock_for_test(nullptr);
    // The applied settings outlive this root, so notifications are switched off again for the
    // tests that follow.
    root_.write(paths::kMainSettings, "通知=0\n");
    apply_global_settings();
  }

  std::string events_dir() const { return root_.dir() + "/events"; }

  // Returns one argument vector per completed call, in directory order. That is not the order of
  // sending, so callers sort by time or pick by event word.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    DIR* d = opendir(events_dir().c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".done") != 0) continue;
      std::string bytes = test::read_file(events_dir() + "/" + name);
      std::vector<std::string> argv;
      size_t i = 0;
      // A NUL ends each argument rather than separating two, so empty arguments survive and
      // nothing is added after the last one.
      for (size_t j; (j = bytes.find('\0', i)) != std::string::npos; i = j + 1) argv.push_back(bytes.substr(i, j - i));
      out.push_back(argv);
    }
    closedir(d);
    return out;
  }

  // Polls for up to ten seconds (2000 times 5 ms), as calls arrive in the background. The final
  // comparison is exact, so a surplus call seen by then fails too.
  bool wait_for_calls(size_t n) const {
    for (int i = 0; i < 2000 && calls().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return calls().size() == n;
  }

 private:
  test::DataRoot root_;
};

struct Event {
  std::string word, run_id, title, text;
  long long at = 0;
};

// Nine fixed arguments and three extras of three (flag, key, value) make 18, which puts the values
// at 11, 14 and 17. The id value reads word:nanoseconds:run id.
Event parse_event(const std::vector<std::string>& argv) {
  // What follows the program: broadcast --user 0 -f <flags> -n <receiver> -a <action> and three
  // extras.
  EXPECT_EQ(argv.size(), 18u);
  Event e;
  // A failed EXPECT does not leave the function, so this return keeps the indexing below within
  // the vector.
  if (argv.size() != 18) return e;
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 9),
            (std::vector<std::string>{"broadcast", "--user", "0", "-f", std::string(paths::kBroadcastFlags), "-n",
                                      std::string(paths::kCompanionReceiver), "-a", std::string(paths::kActionTaskEvent)}));
  EXPECT_EQ(argv[9], "--es");
  EXPECT_EQ(argv[10], paths::kEventExtraId);
  EXPECT_EQ(argv[13], paths::kEventExtraTitle);
  EXPECT_EQ(argv[16], paths::kEventExtraText);
  EXPECT_LE(argv[11].size(), 191u);
  EXPECT_LE(argv[14].size(), 127u);
  EXPECT_LE(argv[17].size(), 8191u);
  const std::string& id = argv[11];
  size_t a = id.find(':'), b = id.find(':', a + 1);
  e.word = id.substr(0, a);
  e.at = std::stoll(id.substr(a + 1, b - a - 1));
  e.run_id = id.substr(b + 1);
  e.title = argv[14];
  e.text = argv[17];
  return e;
}

TEST(TaskEvents, StartedProgressAtMostOncePerSecondAndFinished) {
  EventRoot root(true);
  std::string long_name;
  for (int i = 0; i < 50; ++i) long_name += "清";  // 150 bytes: the title is cut
  const long long start = g_fake_ns;
  {
    TaskRunScope run("regular", long_name);
    EXPECT_NE(current_run_id().find("-regular"), std::string_view::npos);
    for (int i = 1; i <= 35; ++i) {  // one line every 100 ms for 3.5 s
      g_fake_ns += 100'000'000;
      log_line("清理进度 " + std::to_string(i));
    }
    run.finish(0);
  }
  ASSERT_TRUE(root.wait_for_calls(5));
  std::vector<Event> events;
  for (const auto& argv : root.calls()) events.push_back(parse_event(argv));
  ASSERT_EQ(events.size(), 5u);
  std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.at < y.at; });

  EXPECT_EQ(events[0].word, paths::kEventStarted);
  EXPECT_EQ(events[0].text, paths::kEventStartedText);
  EXPECT_EQ(events[0].at, start);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i].word, paths::kEventProgress);
    EXPECT_GE(events[i].at - events[i - 1].at, 1'000'000'000);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(events[i].text.rfind(std::string(paths::kEventProgressPhrase) + std::to_string(i) + " 秒\n", 0), 0u)
        << events[i].text;
    const std::string newest = "\n清理进度 " + std::to_string(i * 10);  // the line that triggered it
    EXPECT_EQ(events[i].text.substr(events[i].text.size() - newest.size()), newest);
  }
  EXPECT_EQ(events[4].word, paths::kEventSucceeded);
  EXPECT_EQ(events[4].text.rfind(std::string(paths::kEventSuccessPhrase) + "3 秒\n清理进度 1\n", 0), 0u);
  // 16 bytes: the newline, four characters of three bytes, a space and two digits.
  EXPECT_EQ(events[4].text.substr(events[4].text.size() - 16), "\n清理进度 35");
  for (const Event& e : events) {
    EXPECT_EQ(e.run_id, events[0].run_id);
    // 42 characters of three bytes make 126; byte 127 would split the next one.
    EXPECT_EQ(e.title, long_name.substr(0, 126));  // whole characters only
  }
}

TEST(TaskEvents, FailureAndQuickRunTexts) {
  EventRoot root(true);
  { TaskRunScope run("qq", "QQ 清理"); }  // ended without finish(): a failure
  ASSERT_TRUE(root.wait_for_calls(2));
  std::vector<Event> events;
  for (const auto& argv : root.calls()) events.push_back(parse_event(argv));
  ASSERT_EQ(events.size(), 2u);
  // The clock stood still, so both events carry the same time and only the word tells them apart.
  const Event& finished = events[0].word == paths::kEventFailed ? events[0] : events[1];
  EXPECT_EQ(finished.word, paths::kEventFailed);
  EXPECT_EQ(finished.text, std::string(paths::kEventFailurePhrase) + std::string(paths::kEventUnderSecond));
  EXPECT_EQ(finished.title, "QQ 清理");
}

TEST(TaskEvents, NothingSentWhileNotificationsOff) {
  EventRoot root(false);
  {
    TaskRunScope run("regular", "常规清理");
    // Six fake seconds pass, enough for several progress events if the switch were ignored.
    for (int i = 0; i < 30; ++i) {
      g_fake_ns += 200'000'000;
      log_line("清理进度");
    }
    run.finish(0);
  }
  // Real time, not the fake clock: a wrongly started call needs a moment to leave its file.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(root.calls().empty());
}

TEST(RunContext, ProgressBufferKeepsNewestWholeLines) {
  test::DataRoot root;  // notifications stay off
  EXPECT_EQ(current_run_id(), "");
  run_context_on_log("outside any run");  // ignored
  TaskRunScope outer("scan", "深度清理");
  const std::string outer_id(current_run_id());

  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "汉";  // 3000 bytes
  {
    TaskRunScope inner("empty", "空目录清理");
    EXPECT_NE(current_run_id(), outer_id);
    run_context_on_log(wide);
    // Cut to 2048 bytes at a character boundary: 682 whole characters.
    EXPECT_EQ(current_run_progress(), wide.substr(0, 2046) + "\n");
    inner.finish(0);
  }
  EXPECT_EQ(current_run_id(), outer_id);  // nested contexts restore the outer one
  EXPECT_EQ(current_run_progress(), "");

  // The leading digit tells which lines survived.
  for (int i = 0; i < 10; ++i) run_context_on_log(std::string(1, char('0' + i)) + std::string(999, 'x'));
  // Lines of 1001 bytes: six fit in 6144 with the reserve, the oldest four were dropped whole.
  std::string_view buf = current_run_progress();
  // A seventh line would bring the buffer to 7007 bytes, over the limit.
  EXPECT_EQ(buf.size(), 6u * 1000 + 6);
  EXPECT_EQ(buf.substr(0, 4), "4xxx");
  EXPECT_EQ(buf.substr(buf.size() - 1001, 4), "9xxx");
  outer.finish(0);
}

}  // namespace
}  // namespace tidyd
