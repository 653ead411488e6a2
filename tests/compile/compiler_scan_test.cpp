// The compiler-process scan over a staged /proc, and the thread boost on a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "compile/compile_fixture.h"
#include "compile/compiler_scan.h"
#include "core/paths.h"
#include "core/thread_boost.h"

namespace tidyd::test {
namespace {

TEST(CompilerScan, NamesThatCount) {
  struct Case {
    const char* name;
    bool compiler;
  } cases[] = {
      {"dex2oat", true},     {"dex2oat64", true}, {"dex2oat32", true}, {"profman", true},
      {"dexoptanalyzer", true}, {"artd", true},   {"com.android.artd", true},
      {"artd2", false},      {"bash", false},     {"", false},         {"dex2oa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_compiler_name(c.name), c.compiler) << c.name;
}

// A /proc of our own: numbered entries with a comm file and a task directory.
class FakeProc {
 public:
  void add(pid_t pid, std::string_view comm, std::vector<pid_t> threads = {}) {
    std::string d = dir_.path() + "/" + std::to_string(pid);
    make_dirs(d + "/task/" + std::to_string(pid));
    for (pid_t t : threads) make_dirs(d + "/task/" + std::to_string(t));
    write_file(d + "/comm", std::string(comm) + "\n");
  }
  void remove(pid_t pid) { std::filesystem::remove_all(dir_.path() + "/" + std::to_string(pid)); }
  std::vector<pid_t> scan(CompilerScan& s) {
    std::vector<pid_t> seen;
    s.scan(dir_.path(), [&](pid_t t) { seen.push_back(t); });
    std::sort(seen.begin(), seen.end());
    return seen;
  }

 private:
  TempDir dir_;
};

TEST(CompilerScan, BoostsNewCompilersWithTheirThreadsOnce) {
  FakeProc proc;
  proc.add(1, "init");
  proc.add(4000, "dex2oat64", {4001, 4002});
  proc.add(4100, "dex2oat ");  // trailing blank of a short name
  proc.add(4200, "surfaceflinger");
  CompilerScan s;
  EXPECT_EQ(proc.scan(s), (std::vector<pid_t>{4000, 4001, 4002, 4100}));
  EXPECT_EQ(s.remembered(), 4200);
  EXPECT_TRUE(proc.scan(s).empty()) << "nothing new, nothing boosted twice";
  proc.add(4300, "artd");
  EXPECT_EQ(proc.scan(s), (std::vector<pid_t>{4300}));
  proc.remove(4200);
  proc.add(4200, "profman");  // a pid seen before, taken again: not looked at
  EXPECT_TRUE(proc.scan(s).empty());
}

TEST(CompilerScan, NewProcessesBelowTheHighestPidCountAfterTheCounterWrapped) {
  FakeProc proc;
  proc.add(31000, "init");  // an old process keeps a high pid
  proc.add(30000, "dex2oat");
  CompilerScan s;
  EXPECT_EQ(proc.scan(s), (std::vector<pid_t>{30000}));
  proc.add(300, "dex2oat", {301});  // the counter wrapped: new processes get low pids
  EXPECT_EQ(proc.scan(s), (std::vector<pid_t>{300, 301}));
  EXPECT_EQ(s.remembered(), 31000);
  proc.remove(31000);
  proc.remove(30000);
  proc.add(400, "dex2oat");
  // Everything is far below the remembered pid now: it is forgotten and /proc scanned whole.
  EXPECT_EQ(proc.scan(s), (std::vector<pid_t>{400}));
  EXPECT_EQ(s.remembered(), 400);
}

// A child that names itself like the compiler and waits to be killed.
pid_t spawn_compiler_like() {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "dex2oat", 0, 0, 0);
    setpriority(PRIO_PROCESS, 0, 5);
    for (;;) pause();
  }
  return pid;
}

TEST(ThreadBoost, RaisesAndRestoresARealThread) {
  if (!is_root()) GTEST_SKIP() << "needs root: only root may set nice -20 and the real-time I/O class";
  CompileDevice d;
  pid_t pid = spawn_compiler_like();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(pid) + "/comm") == "dex2oat\n"; }));
  ThreadBoost b;
  ASSERT_TRUE(b.boost_thread(pid));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), -20);
  EXPECT_EQ(read_file(d.host("/dev/cpuset/top-app/tasks")), std::to_string(pid) + "\n");
  b.unboost();
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 5);
  EXPECT_EQ(b.boosted_count(), 0u);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(b.boost_thread(pid)) << "a thread that is gone is not boosted";
}

}  // namespace
}  // namespace tidyd::test
