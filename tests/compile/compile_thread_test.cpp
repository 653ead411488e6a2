// The background compile thread: new apps compiled once, the check after a restart, and its runs
// sharing the guard with the dex2 task.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "compile/compile_fixture.h"
#include "compile/compile_run.h"
#include "compile/compile_settings.h"
#include "compile/compile_thread.h"
#include "core/paths.h"

namespace tidyd::test {
namespace {

constexpr std::string_view kTable =
    "android 1000 system 0 false false 1\n"
    "com.a 10101 user 0 false false 1\n";

std::string list_line(std::string_view name, int uid) {
  return std::string(name) + " " + std::to_string(uid) + " 0 /data/user/0/" + std::string(name) +
         " default:targetSdkVersion=34 3003 0 1 1 @system\n";
}

// What the package manager does: the new list is written beside the old one and renamed over it.
void replace_list(CompileDevice& d, const std::string& text) {
  const std::string list = d.host(paths::kSystemPackageList);
  write_file(list + ".new", text);
  ASSERT_EQ(rename((list + ".new").c_str(), list.c_str()), 0);
}

class BackgroundThread {
 public:
  BackgroundThread() {
    compile_thread_reset_for_test();
    compile_thread_prepare();
    readings_ = compile_thread_readings_for_test();
    thread_ = std::thread(compile_thread_body);
  }
  ~BackgroundThread() {
    compile_thread_stop();
    thread_.join();
    compile_thread_disable_watch_for_test(false);
    compile_thread_set_poll_ms_for_test(0);
  }
  // Waits for the next reading of the package list after the last one waited for.
  bool next_reading() {
    int want = ++readings_;
    return eventually([&] { return compile_thread_readings_for_test() >= want; });
  }

 private:
  int readings_;
  std::thread thread_;
};

TEST(CompileThread, ANewAppIsCompiledOnceAndAReinstallNotAgain) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "inotify watch" : "status poll");
    CompileDevice d;
    d.packages(std::string(kTable) + "com.new 10150 user 0 false false 1\ncom.sys 1001 system 0 false false 1\n");
    replace_list(d, list_line("android", 1000) + list_line("com.a", 10101));
    d.settings("自动编译=1\n编译应用=app\n编译模式=everything\n");
    compile_thread_disable_watch_for_test(!watch);
    compile_thread_set_poll_ms_for_test(50);
    BackgroundThread t;
    ASSERT_TRUE(t.next_reading()) << "the first reading is only stored";
    const std::string before = list_line("android", 1000) + list_line("com.a", 10101);
    replace_list(d, before + list_line("com.new", 10150) + list_line("com.sys", 1001));
    ASSERT_TRUE(eventually([&] { return has(d.feature_log(), "com.new编译完成"); }));
    const Calls once{{"cmd", "-m", "everything", "-f", "com.new"}};
    EXPECT_EQ(d.compile_calls(), once) << "the system app is not selected, the old ones were there before";
    EXPECT_TRUE(has(d.feature_log(), "正在编译 com.new"));
    // A reinstall rewrites the list with the same names, this time in place.
    write_file(d.host(paths::kSystemPackageList), before + list_line("com.sys", 1001) + list_line("com.new", 10150));
    ASSERT_TRUE(t.next_reading());
    EXPECT_EQ(d.compile_calls(), once);
    EXPECT_EQ(d.oom(), "0");
  }
}

TEST(CompileThread, TheCheckAfterARestartRunsOncePerStart) {
  struct Case {
    const char* what;
    bool first_start_hook;  // the setting was off when the policy threads first started
    size_t runs;
  } cases[] = {{"on from the start", false, 1}, {"switched on later", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileDevice d;
    d.packages(kTable);
    d.settings("重启检查编译=1\n编译应用=system\n");
    for (int body = 0; body < 2; ++body) {
      compile_thread_prepare();
      if (body == 0) {
        compile_thread_reset_for_test();
        if (c.first_start_hook) compile_first_start();
      }
      std::thread t(compile_thread_body);
      if (c.runs && body == 0) eventually([&] { return has(d.feature_log(), "模式编译完成"); });
      else usleep(300000);
      compile_thread_stop();
      t.join();
    }
    EXPECT_EQ(d.compile_calls().size(), c.runs);
    EXPECT_EQ(has(d.feature_log(), "重启检查编译: 开始"), c.runs > 0);
  }
}

TEST(CompileThread, TaskAndThreadCompileOneAtATime) {
  CompileDevice d;
  d.packages(std::string(kTable) + "com.sys 1001 system 0 false false 1\ncom.new 10150 user 0 false false 1\n");
  d.compile_fixture("* 0.4 ok\n");
  d.settings("编译应用=system\n");
  compile_thread_reset_for_test();
  PackageSnapshot before{{"android", 1000}, {"com.a", 10101}};
  PackageSnapshot now = before;
  now.emplace("com.new", 10150);
  int task_result = -1;
  std::atomic<int> done{0};
  std::thread task([&] {
    task_result = run_compile_task();
    ++done;
  });
  std::thread thread([&] {
    compile_new_packages(kModeSpeed, "app", false, before, now);
    ++done;
  });
  size_t most = 0;
  while (done.load() < 2) {
    most = std::max(most, d.compilers().size());
    usleep(5000);
  }
  task.join();
  thread.join();
  EXPECT_EQ(most, 1u);
  EXPECT_EQ(task_result, 0);
  EXPECT_EQ(d.compile_calls().size(), 3u);
  EXPECT_TRUE(has(d.feature_log(), "com.new编译完成"));
  EXPECT_TRUE(has(d.feature_log(), "模式编译完成，成功 2 个"));
  EXPECT_EQ(d.oom(), "0");
}

}  // namespace
}  // namespace tidyd::test
