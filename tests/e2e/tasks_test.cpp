// Tasks through the real binary: the RUN replies, RUN_ALL, the schedule listing and the drain at
// SIGTERM, observed through the task events the fake activity manager journals.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// Task event words by task identifier, from the journal ("task_started", "task_succeeded", ...).
std::map<std::string, std::vector<std::string>> task_events(const SimDevice& dev) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& line : dev.journal()) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    // Looks for the key at any position and takes the field after it as its value, hence the bound
    // that leaves room for one more field.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[0] != "am" || f[i] != "task_event_id") continue;
      const std::string& id = f[i + 1];
      size_t dash = id.rfind('-');
      // The word ends at the first colon and the task follows the last dash: an identifier such as
      // "task_started:7-wx" is filed under "wx" as "task_started".
      out[id.substr(dash + 1)].push_back(id.substr(0, id.find(':')));
    }
  }
  return out;
}

// Success and failure both count as finished; a task that has only started, or has no event yet,
// does not.
bool finished(const SimDevice& dev, const std::string& task) {
  auto ev = task_events(dev);
  auto it = ev.find(task);
  if (it == ev.end()) return false;
  for (const std::string& w : it->second)
    if (w == "task_succeeded" || w == "task_failed") return true;
  return false;
}

class Tasks : public ::testing::Test {
 protected:
  SimDevice dev;
  DaemonProcess d{dev};
  void SetUp() override {
    // Notifications on, no task switch set: only the default-on classification is enabled.
    write_file(dev.host("/data/adb/tidyd/settings.conf"), "通知=1\n");
    // The daemon starts after the settings are written, so it finds them on its first read.
    ASSERT_TRUE(d.start());
  }
};

TEST_F(Tasks, RunAndRunAllQueueTheNamedTasks) {
  EXPECT_EQ(d.client("RUN wechat\nRUN trash1\nRUN logx\n").out, "QUEUED\nQUEUED\nINVALID_TASK\n");
  // Both single runs must be over before RUN_ALL, so that its own effect can be told apart.
  EXPECT_TRUE(eventually([&] { return finished(dev, "wx") && finished(dev, "regular"); }));
  EXPECT_EQ(d.client("RUN_ALL\n").out, "QUEUED_ALL\n");
  EXPECT_TRUE(eventually([&] { return finished(dev, "guilei"); }));
  EXPECT_EQ(d.client("STOP\n").out, "STOPPED\n");
  // The journal is read only after the daemon has exited, when no further event can arrive.
  EXPECT_EQ(d.stop(SIGTERM), 0);
  std::vector<std::string> started;
  for (auto& [task, words] : task_events(dev))
    for (const std::string& w : words)
      if (w == "task_started") started.push_back(task);
  // The map yields tasks in alphabetical order, not in the order they ran. One entry each shows
  // that RUN_ALL added only the enabled guilei and did not repeat the other two.
  EXPECT_EQ(started, (std::vector<std::string>{"guilei", "regular", "wx"}));
}

TEST_F(Tasks, ScheduleNextListsEnabledValidlyTimedTasks) {
  // Taken before the SET and paired with a second reading after the listing, since the moment the
  // schedule was built is known only to lie between them.
  const long long before = time(nullptr);
  EXPECT_EQ(d.client("SET 清理垃圾 开启\nSET 垃圾时间 30\nSET 微信清理 开启\nSET 微信时间 3 2:30\n"
                     "SET QQ时间 24:00\nSET 短视频时间 10\n")
                .out,
            "UPDATED\nUPDATED\nUPDATED\nUPDATED\nINVALID_SET\nUPDATED\n");
  std::string listing;
  // The client prints one line per request; the listing has one line per task, so read it raw.
  ASSERT_TRUE(eventually([&] {
    int fd = d.connect_abstract();
    // Asks on a new connection each time, because the schedule may not be rebuilt yet when the SET
    // replies arrive.
    listing = exchange(fd, "SCHEDULE_NEXT\n", 2, 3000);
    close(fd);
    return listing.find("微信清理") != std::string::npos;
  }, 5000)) << listing;
  const long long after = time(nullptr);
  std::map<std::string, std::pair<long long, std::string>> rows;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string key, due, spec;
    std::getline(l, key, '\t');
    std::getline(l, due, '\t');
    std::getline(l, spec);
    rows[key] = {std::stoll(due), spec};
  }
  ASSERT_EQ(rows.size(), 2u) << listing;  // short-video is off, QQ was refused
  EXPECT_EQ(rows["清理垃圾"].second, "30");
  // A spec of 30 means 30 minutes from the rebuild, so the due time lies between before + 1800 and
  // after + 1800 seconds.
  EXPECT_GE(rows["清理垃圾"].first, before + 1800);
  EXPECT_LE(rows["清理垃圾"].first, after + 1800);
  EXPECT_EQ(rows["微信清理"].second, "3 2:30");
  EXPECT_GT(rows["微信清理"].first, before);
  // The spec "3 2:30" must fall due within the coming 7 days, or 604800 seconds.
  EXPECT_LE(rows["微信清理"].first, after + 7 * 86400);
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(Tasks, SigtermRunsWhatIsQueuedAndExitsZero) {
  EXPECT_EQ(d.client("RUN wechat\nRUN qq\nRUN dy\nRUN app\nRUN mediadel\n").out,
            "QUEUED\nQUEUED\nQUEUED\nQUEUED\nQUEUED\n");
  // Sent straight after queueing, with no wait for the tasks. Once the daemon has exited, each one
  // must already have its final event, so finished is asked once and not polled.
  EXPECT_EQ(d.stop(SIGTERM), 0);
  for (const char* task : {"wx", "qq", "dy", "app", "mediadel"}) EXPECT_TRUE(finished(dev, task)) << task;
}

}  // namespace
}  // namespace tidyd::test
