#include "support/test_support.h"
#include "core/task_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "core/run_context.h"
#include "core/services.h"
#include "core/settings.h"
#include "core/data_root.h"

namespace tidyd {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Polls `done` for up to 20 s (a bound against hangs, not a timing assertion).

// A slow test task: records how many instances of each code run at once and waits at a gate,
// testing the cancel flag as its checkpoint.
struct Probe {
  std::atomic<int> active[kTaskCount + 1];
  std::atomic<int> max_active[kTaskCount + 1];
  std::atomic<int> runs[kTaskCount + 1];
  std::atomic<int> saw_cancel[kTaskCount + 1];
  std::atomic<bool> gate_open{false};

  void reset() {
    for (int i = 0; i <= kTaskCount; ++i) active[i] = max_active[i] = runs[i] = saw_cancel[i] = 0;
    gate_open = false;
  }
};
Probe g_probe;

// Supervised child of the stop test: a script whose own child shares its process group.
std::string g_spin_program;

int slow_dispatch(int code) {
  Probe& p = g_probe;
  int now = ++p.active[code];
  int prev = p.max_active[code].load();
  while (now > prev && !p.max_active[code].compare_exchange_weak(prev, now)) {
  }
  ++p.runs[code];
  if (code == kTaskDy && !g_spin_program.empty()) {
    run_supervised(g_spin_program, {g_spin_program}, false);
  } else {
    while (!p.gate_open.load()) {
      if (g_cancel.load()) {
        ++p.saw_cancel[code];
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  --p.active[code];
  return 0;
}

TEST(TaskRunner, WorkerCountFollowsProcessorCount) {
  struct Case {
    int processors, workers;
  } cases[] = {{1, 2}, {4, 4}, {32, 17}};
  for (const Case& c : cases) {
    set_processor_count_for_test(c.processors);
    TaskRunner r(slow_dispatch);
    ASSERT_TRUE(r.start(0));
    EXPECT_EQ(r.worker_count(), c.workers) << c.processors << " processors";
    r.shutdown();
  }
  set_processor_count_for_test(0);
}

TEST(TaskRunner, ConcurrentRequestsKeepOneQueuedAndOneRerun) {
  g_probe.reset();
  TaskRunner r(slow_dispatch);
  ASSERT_TRUE(r.start(2));
  // Occupy both workers so that further codes stay queued.
  ASSERT_TRUE(r.enqueue_one(kTaskF2fs));
  ASSERT_TRUE(r.enqueue_one(kTaskEmpty));
  ASSERT_TRUE(eventually([] { return g_probe.runs[kTaskF2fs] == 1 && g_probe.runs[kTaskEmpty] == 1; }));

  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&r, &refused] {
      const TaskId both[] = {kTaskRegular, kTaskF2fs, kTaskInvalid};
      for (int i = 0; i < 200; ++i) {
        if (!r.enqueue(both)) ++refused;
        if (!r.enqueue_one(kTaskRegular)) ++refused;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused, 0);                 // a valid code counts as accepted even when already queued
  EXPECT_EQ(r.queued_count(), 1);        // "regular" once; "f2fs" is running, so it is a rerun
  EXPECT_FALSE(r.enqueue_one(kTaskInvalid));
  EXPECT_FALSE(r.enqueue({}));

  g_probe.gate_open = true;
  r.shutdown();
  EXPECT_EQ(g_probe.runs[kTaskF2fs], 2);  // exactly one rerun for any number of requests
  EXPECT_EQ(g_probe.runs[kTaskEmpty], 1);
  EXPECT_EQ(g_probe.runs[kTaskRegular], 1);
  for (int c = 0; c < kTaskCount; ++c) EXPECT_LE(g_probe.max_active[c], 1) << "code " << c;
  EXPECT_FALSE(r.enqueue_one(kTaskRegular));  // shut down: no work accepted
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(TaskRunner, StopEmptiesQueueCancelsRunningAndKillsSupervisedGroup) {
  test::DataRoot root;
  test::make_dirs(root.host("/system/bin"));
  const std::string pid_file = root.dir() + "/grandchild.pid";
  const std::string script = root.host("/system/bin/spin");
  test::write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\nsleep 120 &\necho $! > " + pid_file +
                               ".tmp\nmv " + pid_file + ".tmp " + pid_file + "\nwait\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  g_spin_program = "/system/bin/spin";
  g_probe.reset();

  TaskRunner r(slow_dispatch);
  ASSERT_TRUE(r.start(2));
  ASSERT_TRUE(r.enqueue_one(kTaskEmpty));  // waits at the gate, testing the cancel flag
  ASSERT_TRUE(r.enqueue_one(kTaskDy));     // waits for its supervised child
  ASSERT_TRUE(eventually([&] { return test::exists(pid_file) && g_current_child.load() > 0; }));
  const TaskId more[] = {kTaskRegular, kTaskQq, kTaskWx};
  ASSERT_TRUE(r.enqueue(more));
  EXPECT_EQ(r.queued_count(), 3);

  const pid_t grandchild = std::stoi(test::read_file(pid_file));
  r.stop();
  EXPECT_EQ(r.queued_count(), 0);
  EXPECT_TRUE(eventually([] { return g_probe.saw_cancel[kTaskEmpty] == 1; }));
  EXPECT_TRUE(eventually([] { return g_probe.active[kTaskDy] == 0; }));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  if (!process_gone(grandchild)) kill(grandchild, SIGKILL);

  // The next request clears the stop and runs normally, not cancelled.
  g_spin_program.clear();
  g_probe.gate_open = true;
  ASSERT_TRUE(r.enqueue_one(kTaskRegular));
  EXPECT_FALSE(g_cancel.load());
  r.shutdown();
  EXPECT_EQ(g_probe.runs[kTaskRegular], 1);
  EXPECT_EQ(g_probe.runs[kTaskQq], 0);
  EXPECT_EQ(g_probe.runs[kTaskWx], 0);
  EXPECT_EQ(g_probe.saw_cancel[kTaskRegular], 0);
}

TEST(TaskRunner, ShutdownRunsWhatIsQueued) {
  g_probe.reset();
  g_probe.gate_open = true;
  TaskRunner r(slow_dispatch);
  ASSERT_TRUE(r.start(2));
  const TaskId codes[] = {kTaskF2fs, kTaskEmpty, kTaskRegular, kTaskQq, kTaskWx, kTaskDy};
  ASSERT_TRUE(r.enqueue(codes));
  r.shutdown();
  for (TaskId c : codes) EXPECT_EQ(g_probe.runs[c], 1) << "code " << int(c);
  EXPECT_FALSE(r.started());
}

// Real runs send task events from detached threads that map device paths: they finish before
// the test's root goes away (declare after the root).
struct SettleEvents {
  ~SettleEvents() { eventually([] { return task_events_in_flight() == 0; }); }
};

// Real dispatcher with registered test functions.
std::atomic<int> g_ran[kTaskCount];
template <int Code>
int counting_task() {
  ++g_ran[Code];
  return Code == kTaskWyy ? 1 : 0;
}
int throwing_task() { throw std::runtime_error("boom"); }

void clear_registry() {
  for (int c = 0; c < kTaskCount; ++c) {
    register_task(c, nullptr);
    g_ran[c] = 0;
  }
}

TEST(TaskRunner, ThrowingTaskIsLoggedAndPoolKeepsServing) {
  test::DataRoot root;
  SettleEvents settle;
  clear_registry();
  register_task(kTaskQq, throwing_task);
  register_task(kTaskRegular, counting_task<kTaskRegular>);
  TaskRunner r;
  ASSERT_TRUE(r.start(2));
  ASSERT_TRUE(r.enqueue_one(kTaskQq));
  ASSERT_TRUE(eventually([&] { return root.read(paths::kCrashLog).find("task=qq") != std::string::npos; }));
  ASSERT_TRUE(r.enqueue_one(kTaskRegular));
  ASSERT_TRUE(r.enqueue_one(kTaskQq));  // the same code is accepted again
  r.shutdown();
  EXPECT_EQ(g_ran[kTaskRegular], 1);
  const std::string crash = root.read(paths::kCrashLog);
  EXPECT_NE(crash.find("] 清理任务异常 task=qq，已退出本次任务\n"), std::string::npos) << crash;
  size_t first = crash.find("task=qq");
  EXPECT_NE(crash.find("task=qq", first + 1), std::string::npos) << "second run also logged";
  clear_registry();
}

TEST(TaskRunner, RunTaskStatuses) {
  test::DataRoot root;
  SettleEvents settle;
  clear_registry();
  register_task(kTaskWyy, counting_task<kTaskWyy>);          // returns 1, counted as success
  register_task(kTaskRegular, counting_task<kTaskRegular>);  // returns 0
  struct Case {
    int code, status;
  } cases[] = {
      {kTaskWyy, 0},
      {kTaskRegular, 0},
      {kTaskMediadel, kTaskNotBuilt},  // not registered: never a success
      {kTaskEmpty, kTaskNotBuilt},
      {kTaskInvalid, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(run_task(c.code), c.status) << "code " << c.code;
  EXPECT_EQ(g_ran[kTaskWyy], 1);
  const std::string main_log = root.read(paths::kMainLog);
  EXPECT_NE(main_log.find("] ⚠️媒体清理: 此版本无法运行该任务\n"), std::string::npos) << main_log;
  EXPECT_NE(main_log.find("] ⚠️空目录清理: 此版本无法运行该任务\n"), std::string::npos) << main_log;
  EXPECT_EQ(root.read(paths::kCrashLog), "");
  clear_registry();
}

TEST(TaskTable, NamesAndAliases) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"regular", kTaskRegular}, {"trash1", kTaskRegular}, {"wechat", kTaskWx},   {"wx", kTaskWx},
      {"sjk", kTaskDatabase},    {"compile", kTaskDex2},   {"dex2", kTaskDex2},   {"logcat", kTaskLogcat},
      {"log", kTaskLog},         {"mediadel", kTaskMediadel},
      {"logx", kTaskInvalid},    {"Regular", kTaskInvalid}, {"", kTaskInvalid},   {"regular ", kTaskInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(task_code(c.text), c.code) << '"' << c.text << '"';
  EXPECT_EQ(task_name(kTaskWx), "wx");
  EXPECT_EQ(task_name(kTaskInvalid), "invalid");
  EXPECT_EQ(task_display_name(kTaskGuilei), "文件归类");
}

// The protocol replies, on the process-wide pool with recording task functions.
TEST(TaskReplies, RunRunAllAndStop) {
  test::DataRoot root;
  SettleEvents settle;
  clear_registry();
  register_task(kTaskWx, counting_task<kTaskWx>);
  register_task(kTaskRegular, counting_task<kTaskRegular>);
  register_task(kTaskGuilei, counting_task<kTaskGuilei>);
  register_task(kTaskDy, counting_task<kTaskDy>);
  TaskRunner& pool = TaskRunner::instance();

  // No settings file yet: RUN_ALL has nothing to read.
  EXPECT_EQ(handle_run_all(), "NO_ENABLED_TASK\n");
  EXPECT_TRUE(pool.started());

  EXPECT_EQ(handle_run("wechat"), "QUEUED\n");
  EXPECT_EQ(handle_run(" trash1\t"), "QUEUED\n");
  EXPECT_EQ(handle_run("logx"), "INVALID_TASK\n");
  EXPECT_EQ(handle_run("log"), "INVALID_TASK\n");  // the protocol's own word, never queued
  ASSERT_TRUE(eventually([] { return g_ran[kTaskWx] == 1 && g_ran[kTaskRegular] == 1; }));

  // No switch key set: only the default-on classification.
  root.write(paths::kMainSettings, "通知=0\n归类时间=23:59\n");
  EXPECT_EQ(handle_run_all(), "QUEUED_ALL\n");
  ASSERT_TRUE(eventually([] { return g_ran[kTaskGuilei] == 1; }));

  root.write(paths::kMainSettings, "文件归类=关闭\n短视频清理=开启\n");
  EXPECT_EQ(handle_run_all(), "QUEUED_ALL\n");
  ASSERT_TRUE(eventually([] { return g_ran[kTaskDy] == 1; }));
  root.write(paths::kMainSettings, "文件归类=0\n");
  EXPECT_EQ(handle_run_all(), "NO_ENABLED_TASK\n");

  EXPECT_EQ(handle_stop(), "STOPPED\n");
  EXPECT_TRUE(g_cancel.load());
  EXPECT_EQ(handle_run("regular"), "QUEUED\n");  // a later RUN clears the stop
  EXPECT_FALSE(g_cancel.load());
  pool.shutdown();
  EXPECT_EQ(g_ran[kTaskDy], 1);
  EXPECT_EQ(g_ran[kTaskGuilei], 1);
  EXPECT_EQ(g_ran[kTaskRegular], 2);
  EXPECT_EQ(g_ran[kTaskWx], 1);
  clear_registry();
}

TEST(Services, FirstStartAppliesSettingsReloadsRulesAndGreetsOnce) {
  test::DataRoot root;
  SettleEvents settle;
  root.write(paths::kMainSettings, "通知=1\n");
  services_reset_for_test();
  ServiceHooks& h = service_hooks();
  const ServiceHooks saved = h;
  std::vector<std::string> greetings;
  int reloads = 0;
  h.reload_rules = [&reloads] { ++reloads; };
  h.notify_async = [&greetings](std::string_view title, std::string_view message) {
    greetings.emplace_back(std::string(title) + "|" + std::string(message));
  };
  ensure_started();
  ensure_started();
  EXPECT_TRUE(TaskRunner::instance().started());
  EXPECT_TRUE(notifications_enabled());
  EXPECT_EQ(reloads, 1);
  ASSERT_EQ(greetings.size(), 1u);
  EXPECT_EQ(greetings[0], "tidyd|Ciallo(∠・ω)⌒☆~");

  // A failing rule reload is logged and the start goes on to the greeting.
  services_reset_for_test();
  h.reload_rules = [] { throw std::runtime_error("rules"); };
  ensure_started();
  EXPECT_EQ(greetings.size(), 2u);
  EXPECT_NE(root.read(paths::kCrashLog).find("策略启动异常，已跳过本次并继续提供服务"), std::string::npos);

  TaskRunner::instance().shutdown();
  h = saved;
  root.write(paths::kMainSettings, "通知=0\n");
  apply_global_settings();
}

}  // namespace
}  // namespace tidyd
