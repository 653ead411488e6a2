// Whole compile runs on a simulated device: modes, fallbacks, lists, counts and what a run leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "compile/compile_fixture.h"
#include "compile/compile_run.h"
#include "compile/compile_thread.h"
#include "compile/acceleration.h"
#include "core/command_runner.h"
#include "core/paths.h"

namespace tidyd::test {
namespace {

// Four user apps and one system app, with the uids the selections look at.
constexpr std::string_view kTable =
    "android 1000 system 0 false false 1\n"
    "com.a 10101 user 0 false false 1\n"
    "com.b 10102 user 0 false false 1\n"
    "com.c 10103 user 0 false false 1\n"
    "com.d 10104 user 0 false false 1\n";

TEST(CompileRun, ModesFallbacksAndLists) {
  struct Case {
    const char* what;
    std::string settings;
    std::vector<std::string> fails;  // fixtures/fail names
    std::string fixture;             // fixtures/compile
    int result;                      // run_compile_task
    Calls calls;
    std::string log;                 // a line of the run's log (the file it lands in below)
    int log_file;                    // 0 main, 1 crash, 2 feature
  } cases[] = {
      {"a mode in capitals is unsupported", "编译模式=SPEED\n", {}, "", 1, {}, "错误: 不支持的模式 'SPEED'", 1},
      {"an empty mode compiles with speed",
       "编译模式=\n编译应用=system\n",
       {},
       "",
       0,
       {{"cmd", "-m", "speed", "android"}},
       "应用编译【speed】模式编译完成，成功 1 个",
       2},
      {"without pm the list file is used, system keeps uids below 10000, junk names are skipped",
       "编译模式=everything\n编译应用=system\n",
       {"pm-list"},
       "",
       0,
       {{"cmd", "-m", "everything", "android"}},
       "应用编译【everything】模式编译完成，成功 1 个",
       2},
      {"three successes and one failure",
       "编译模式=speed-profile\n编译应用=app\n强制重新编译=1\n",
       {},
       "com.c 0 fail\n",
       1,
       {{"cmd", "-m", "speed-profile", "-f", "com.a"},
        {"cmd", "-m", "speed-profile", "-f", "com.b"},
        {"cmd", "-m", "speed-profile", "-f", "com.c"},
        {"pm", "-m", "speed-profile", "-f", "com.c"},
        {"cmd", "-m", "speed-profile", "-f", "com.d"}},
       "应用编译【speed-profile】模式编译完成，成功 3 个，失败 1 个（强制）",
       2},
      {"cmd failing falls back to pm",
       "编译应用=system\n",
       {"cmd-package-compile"},
       "",
       0,
       {{"cmd", "-m", "speed", "android"}, {"pm", "-m", "speed", "android"}},
       "成功 1 个",
       2},
      {"reset ends at a successful verify",
       "编译模式=reset\n编译应用=system\n",
       {},
       "",
       0,
       {{"cmd", "-m", "verify", "-f", "android"}},
       "应用编译【reset】模式编译完成，成功 1 个",
       2},
      {"reset tries extra only after verify failed",
       "编译模式=reset\n编译应用=system\n",
       {},
       "android 0 extra\n",
       0,
       {{"cmd", "-m", "verify", "-f", "android"},
        {"pm", "-m", "verify", "-f", "android"},
        {"cmd", "-m", "extra", "-f", "android"}},
       "成功 1 个",
       2},
      {"reset fails when all three filters fail",
       "编译模式=reset\n编译应用=system\n",
       {},
       "android 0 fail\n",
       1,
       {{"cmd", "-m", "verify", "-f", "android"},
        {"pm", "-m", "verify", "-f", "android"},
        {"cmd", "-m", "extra", "-f", "android"},
        {"pm", "-m", "extra", "-f", "android"},
        {"cmd", "-m", "speed-profile", "-f", "android"},
        {"pm", "-m", "speed-profile", "-f", "android"}},
       "成功 0 个，失败 1 个",
       2},
      {"space resets compiled code",
       "编译模式=space\n编译应用=system\n",
       {},
       "",
       0,
       {{"cmd", "--reset", "android"}},
       "应用编译【space】模式编译完成",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileDevice d;
    d.packages(kTable);
    // Lines a broken list could hold: an option-like name and one with a blank-free junk byte.
    write_file(d.host(paths::kSystemPackageList), read_file(d.host(paths::kSystemPackageList)) +
                                                      "--reset 1001 0 /x\nbad$name 1002 0 /x\n");
    d.settings(c.settings);
    for (const auto& f : c.fails) d.fail(f);
    if (!c.fixture.empty()) d.compile_fixture(c.fixture);
    EXPECT_EQ(run_compile_task(), c.result);
    EXPECT_EQ(d.compile_calls(), c.calls);
    const std::string logs[3] = {d.main_log(), d.crash_log(), d.feature_log()};
    EXPECT_TRUE(has(logs[c.log_file], c.log)) << logs[0] << logs[1] << logs[2];
    EXPECT_EQ(d.oom(), "0");
    EXPECT_FALSE(g_cancel.load());
  }
}

TEST(CompileRun, NoUsablePackageListEndsTheRun) {
  struct Case {
    const char* what;
    const char* list;  // packages.list content, nullptr: removed
  } cases[] = {{"no list file", nullptr}, {"a garbage list file", "\x7f" "ELF\x01\x02 garbage\nnot a package line\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileDevice d;
    d.fail("pm-list");
    if (c.list) write_file(d.host(paths::kSystemPackageList), c.list);
    else std::remove(d.host(paths::kSystemPackageList).c_str());
    EXPECT_EQ(run_compile_task(), 1);
    EXPECT_TRUE(has(d.crash_log(), "错误: 无法获取应用列表"));
    EXPECT_TRUE(d.compile_calls().empty());
  }
}

TEST(CompileRun, APackageGoneMidRunFailsAloneAndTheRunGoesOn) {
  CompileDevice d;
  d.packages(kTable);
  d.settings("编译应用=app\n");
  d.compile_fixture("com.a 1 ok\n");
  std::thread remover([&] {
    // While com.a compiles, com.b is uninstalled.
    eventually([&] { return !d.compilers().empty(); });
    std::string table(kTable);
    table.erase(table.find("com.b"), table.find("com.c") - table.find("com.b"));
    d.packages(table);
  });
  EXPECT_EQ(run_compile_task(), 1);
  remover.join();
  EXPECT_TRUE(has(d.feature_log(), "成功 3 个，失败 1 个"));
}

TEST(CompileRun, AHungCompileIsEndedWithItsProcessGroup) {
  CompileDevice d;
  d.packages(kTable);
  d.settings("编译应用=system\n");
  d.compile_fixture("android 600 ok\n");
  runner_set_supervised_limit_for_test(1);
  EXPECT_EQ(run_compile_task(), 1);
  EXPECT_EQ(d.compile_calls().size(), 2u) << "cmd, then pm, each ended at the limit";
  EXPECT_TRUE(d.compilers().empty()) << "the compiler child died with its group";
  EXPECT_TRUE(has(d.feature_log(), "成功 0 个，失败 1 个")) << d.feature_log();
  EXPECT_EQ(d.oom(), "0");
  int fd = open(d.host(paths::kCompileLockFile).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the guard's lock was released";
  close(fd);
}

TEST(CompileRun, StopKillsTheCompileAndUndoesEverything) {
  CompileDevice d;
  d.packages(kTable);
  d.settings("编译应用=app\n加速编译=1\n");
  d.compile_fixture("com.a 0 ok\ncom.b 600 ok\n");
  d.set_property("dalvik.vm.dex2oat-threads", "6");
  d.set_property("dalvik.vm.dex2oat-cpu-set", "0,1");
  int result = -1;
  std::thread run([&] { result = run_compile_task(); });
  std::vector<pid_t> compilers;
  ASSERT_TRUE(eventually([&] { return !(compilers = d.compilers()).empty(); }));
  // While accelerated the oom score is shielded, the properties raised, the compiler boosted.
  EXPECT_EQ(d.oom(), "-1000");
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-nice"), "-20");
  if (is_root()) {
    EXPECT_TRUE(eventually([&] { return getpriority(PRIO_PROCESS, static_cast<id_t>(compilers[0])) == -20; }));
    EXPECT_TRUE(eventually(
        [&] { return has(read_file(d.host("/dev/cpuset/top-app/tasks")), std::to_string(compilers[0]) + "\n"); }));
  }
  runner_stop_request();
  run.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(d.compilers().empty());
  const std::string log = d.main_log() + d.crash_log();
  EXPECT_TRUE(has(log, "应用编译【speed】模式编译已取消，成功 1 个，失败 1 个")) << log;
  EXPECT_EQ(d.compile_calls().size(), 2u) << "no pm fallback after a stop, no further package";
  EXPECT_EQ(d.oom(), "0");
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-threads"), "6");
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-nice"), "");
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-cpu-set"), "0,1");
  EXPECT_FALSE(exists(d.host(paths::kCompilerPropertyBackup)));
  EXPECT_FALSE(accelerating());
  EXPECT_FALSE(g_cancel.load());
  // The final notification takes the progress notification's place.
  const std::pair<std::string, std::string> last{"已取消【speed】", "成功 1 个，失败 1 个"};
  EXPECT_TRUE(eventually([&] { return !d.progress_posts().empty() && d.progress_posts().back() == last; }));
}

TEST(CompileRun, AccelerationRestoresWhatWasThereBefore) {
  struct Case {
    const char* what;
    const char* backup;   // backup file left by an earlier run, nullptr: none
    const char* nice;     // the nice property before the run
    std::string threads;  // expected values after the run
    std::string nice_after;
    bool unsettable_cpu_set;  // the cpu-set property cannot be set
  } cases[] = {
      {"plain values come back", nullptr, "-5", "6", "-5", false},
      {"a run that died left the raised values: defaults come back", nullptr, "-20", "4", "", false},
      {"a backup of a run that died is restored", "3\n-7\n0\n", "-20", "3", "-7", false},
      {"a corrupt backup is ignored", "\x01garbage", "-20", "4", "", false},
      {"a property that cannot be set is left alone", nullptr, "-5", "6", "-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompileDevice d;
    d.packages(kTable);
    d.settings("编译应用=system\n加速编译=开启\n");
    d.set_property("dalvik.vm.dex2oat-threads", "6");
    d.set_property("dalvik.vm.dex2oat-nice", c.nice);
    if (c.backup) write_file(d.host(paths::kCompilerPropertyBackup), c.backup);
    const std::string cpu_set = d.host(paths::kPropertyDir) + "/dalvik.vm.dex2oat-cpu-set";
    if (c.unsettable_cpu_set) make_dirs(cpu_set + "/busy");  // a directory: every write fails
    EXPECT_EQ(run_compile_task(), 0);
    EXPECT_EQ(d.property("dalvik.vm.dex2oat-threads"), c.threads);
    EXPECT_EQ(d.property("dalvik.vm.dex2oat-nice"), c.nice_after);
    EXPECT_EQ(has(d.main_log(), "dalvik.vm.dex2oat-cpu-set 无法设置"), c.unsettable_cpu_set);
    EXPECT_FALSE(exists(d.host(paths::kCompilerPropertyBackup)));
    EXPECT_TRUE(has(d.feature_log(), "应用编译【speed】模式编译完成，成功 1 个"));
  }
}

TEST(CompileRun, TheStartPutsBackPropertiesADeadRunLeftRaised) {
  CompileDevice d;
  d.set_property("dalvik.vm.dex2oat-threads", "8");
  d.set_property("dalvik.vm.dex2oat-nice", "-20");
  d.set_property("dalvik.vm.dex2oat-cpu-set", "0,1,2,3,4,5,6,7");
  write_file(d.host(paths::kCompilerPropertyBackup), "4\n\n0,1\n");
  compile_startup_package();
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-threads"), "4");
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-nice"), "");
  EXPECT_EQ(d.property("dalvik.vm.dex2oat-cpu-set"), "0,1");
  EXPECT_FALSE(exists(d.host(paths::kCompilerPropertyBackup)));
  EXPECT_EQ(d.compile_calls(), (Calls{{"cmd", "-m", "speed", "io.tidyd.companion"}}));
}

TEST(CompileRun, ProgressIsRefreshedWhileAPackageCompiles) {
  CompileDevice d;
  d.packages(kTable);
  d.settings("编译应用=system\n");
  d.compile_fixture("android 3.5 ok\n");
  // Every broadcast hangs: each must be ended by the one that replaces it.
  make_dirs(d.dev().dir() + "/fixtures/delay");
  write_file(d.dev().dir() + "/fixtures/delay/am-broadcast", "600");
  EXPECT_EQ(run_compile_task(), 0);
  const std::pair<std::string, std::string> last{"✅完成【speed】✅", "成功 1 个"};
  EXPECT_TRUE(eventually([&] { return !d.progress_posts().empty() && d.progress_posts().back() == last; }));
  auto posts = d.progress_posts();
  std::vector<std::string> texts;
  for (auto& [title, text] : posts)
    if (title == "应用编译【speed】🏔️") texts.push_back(text);
  ASSERT_GE(texts.size(), 3u) << "posted at the start and refreshed while compiling";
  const std::string lead = "【1/1】android 正在编译 ";
  long long prev = -1;
  for (const std::string& t : texts) {
    ASSERT_TRUE(t.starts_with(lead) && t.ends_with("s 点击停止编译")) << t;
    long long secs = std::stoll(t.substr(lead.size()));
    EXPECT_GE(secs, prev);
    prev = secs;
  }
  EXPECT_GE(prev, 2) << "the seconds count up";
  // Each hung broadcast was killed by the next: at most the final one is still running.
  int running = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    if (has(cmdline, d.dev().dir() + "/system/bin/am") && has(cmdline, "broadcast")) ++running;
  }
  EXPECT_LE(running, 1);
}

}  // namespace
}  // namespace tidyd::test
