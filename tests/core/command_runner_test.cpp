/*
 * Runs real shell scripts through each way the daemon starts a program and checks exit results,
 * output, limits, environment and signals. The fixture lays the scripts out under a temporary root
 * and hands their device paths to the runners. A table gives the runners one common signature, so
 * a shared rule is checked on all of them, and the grouped tests run twice, with process
 * descriptors and with polling. Flags, hooks and limits are process-wide, so TearDown puts them
 * back. Tests that change signals, groups or standard descriptors do so in a forked child.
 */
#include "core/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

using test::exists;
using test::make_dirs;
using test::read_file;
using test::TempDir;
using test::write_file;

// Every test runs on a small simulated device: program paths are device paths under DIR. Init's
// mount namespace is pointed at the test's own, so entering it changes nothing.
class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    // Copied at once, because a later setenv may invalidate the pointer from getenv. A missing
    // PATH is remembered as an empty one.
    saved_path_ = p ? p : "";
    setenv("TIDYD_ROOT", dir_.path().c_str(), 1);
    paths::reload_from_env();
    make_dirs(dir_ / "system/bin");
    make_dirs(dir_ / "proc/1/ns");
    // Named by pid and not through /proc/self, so that the link still means the test process when
    // a forked child follows it.
    std::string own_ns = "/proc/" + std::to_string(getpid()) + "/ns/mnt";
    ASSERT_EQ(symlink(own_ns.c_str(), (dir_ / "proc/1/ns/mnt").c_str()), 0);
    g_cancel = false;
  }

  // Runs after failed assertions too, so a process left behind or a changed flag does not reach
  // the next test. The grouped tests inherit it, which is how their descriptor setting returns to
  // true.
  void TearDown() override {
    for (pid_t pid : strays_) kill(pid, SIGKILL);
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
    g_cancel = false;
    g_compile_scan_enabled = false;
    g_compile_scan_hook = nullptr;
    runner_set_supervised_limit_for_test(300);
    runner_use_pidfd_for_test(true);
  }

  // Writes a shell script at a device path (mode 0755 unless given) and returns that path.
  std::string script(const std::string& device_path, const std::string& body, mode_t mode = 0755) {
    std::string host = dir_.path() + device_path;
    make_dirs(host.substr(0, host.rfind('/')));
    // The script sets its own PATH so that it finds host tools such as sleep and grep, whatever
    // PATH the runner under test passes on.
    write_file(host, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
    // An explicit chmod gives the exact mode, since the umask does not apply to it; the 0644 cases
    // depend on that.
    chmod(host.c_str(), mode);
    return device_path;
  }

  std::string host(const std::string& device_path) const { return dir_.path() + device_path; }

  // The pid a script wrote into a file; remembered so that TearDown kills it if it is left.
  pid_t stray_pid(const std::string& device_path) {
    pid_t pid = std::atoi(read_file(host(device_path)).c_str());
    // An empty or missing file reads as 0, which must stay out of the list: kill(0, SIGKILL) would
    // hit the test's own process group.
    if (pid > 0) strays_.push_back(pid);
    return pid;
  }

  TempDir dir_;
  std::string saved_path_;
  std::vector<pid_t> strays_;
};

// Gone or a zombie waiting for its new parent: either way it no longer runs.
bool ends_soon(pid_t pid) {
  // Polls for about 5 s, 500 times 10 ms. A killed process needs a moment to go, so one look would
  // be too strict.
  for (int i = 0; i < 500; ++i) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    // The program name in the stat line may itself contain parentheses, so the last one is taken:
    // in "1234 (sleep) Z 1" the four characters from there are ") Z ". An empty read means the
    // process is gone.
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives up silently after about 5 s; the caller's next check on the file or pid then reports the
// failure.
void wait_for_file(const std::string& host_path) {
  for (int i = 0; i < 1000 && !exists(host_path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Runner {
  const char* name;
  std::function<bool(const std::string&)> run;
};

// Each entry passes the program path as its own first argument and throws the output away. The uid
// -1 makes run_as keep the current user, so the table also works without root.
std::vector<Runner> every_runner() {
  return {
      {"run_quiet", [](const std::string& p) { return run_quiet(p, {p}); }},
      {"run_as", [](const std::string& p) { return run_as(p, {p}, -1); }},
      {"run_capture", [](const std::string& p) { std::string o; return run_capture(p, {p}, o, 64); }},
      {"run_drain", [](const std::string& p) { return run_drain(p, {p}); }},
      {"run_timed", [](const std::string& p) { std::string o; return run_timed(p, {p}, false, o, 64, 30); }},
      {"run_supervised", [](const std::string& p) { return run_supervised(p, {p}, false); }},
  };
}

// Timed and supervised runs have a second path for kernels without process descriptors.
class GroupedRunTest : public CommandRunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The base class goes first to build the device; then the parameter picks process descriptors or
  // polling.
  void SetUp() override {
    CommandRunnerTest::SetUp();
    runner_use_pidfd_for_test(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Pidfd, GroupedRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pidfd" : "polling"; });

TEST_P(GroupedRunTest, OnlyExitZeroSucceedsAndTimedRunsNeedOutput) {
  struct Case {
    const char* what;
    std::string path;
    bool ok;        // every runner but run_timed
    bool timed_ok;  // run_timed also needs output
  } cases[] = {
      {"exit 0 with output", script("/system/bin/a", "echo x; exit 0"), true, true},
      {"exit 0 silent", script("/system/bin/b", "exit 0"), true, false},
      {"exit 3", script("/system/bin/c", "echo x; exit 3"), false, false},
      {"killed by a signal (exit code field 0)", script("/system/bin/d", "echo x; kill -KILL $$"), false, false},
      {"missing program", "/system/bin/missing", false, false},
      {"not executable", script("/system/bin/e", "exit 0", 0644), false, false},
      {"directory", "/system/bin", false, false},
  };
  for (const auto& c : cases) {
    for (const auto& r : every_runner()) {
      // A silent success is where the two columns differ: exit 0 without output is true for the
      // other runners and false for run_timed. The case killed by a signal guards against reading
      // the exit code alone, which would be 0 there.
      bool want = std::string(r.name) == "run_timed" ? c.timed_ok : c.ok;
      EXPECT_EQ(r.run(c.path), want) << c.what << " via " << r.name;
    }
  }
}

TEST_P(GroupedRunTest, TimeLimitKillsTheWholeProcessGroup) {
  // The shell waits on a sleeping grandchild, so killing just the direct child would leave the
  // sleep behind. The line "started" gives the timed run some output to drop.
  std::string p = script("/system/bin/hang", "sleep 1000 & echo $! > " + host("/gc.pid") + "; echo started; wait");
  runner_set_supervised_limit_for_test(1);
  struct Case {
    const char* name;
    std::function<bool()> run;
  } cases[] = {
      {"run_timed",
       [&] {
         std::string out = "stale";
         bool ok = run_timed(p, {p}, false, out, 64, 1);
         EXPECT_EQ(out, "") << "output of a killed run is dropped";
         return ok;
       }},
      {"run_supervised", [&] { return run_supervised(p, {p}, false); }},
  };
  for (const auto& c : cases) {
    // The script runs once per case; removing the file keeps the second case from checking the
    // first one's grandchild.
    unlink(host("/gc.pid").c_str());
    EXPECT_FALSE(c.run()) << c.name;
    pid_t grandchild = stray_pid("/gc.pid");
    ASSERT_GT(grandchild, 0) << c.name;
    EXPECT_TRUE(ends_soon(grandchild)) << c.name << ": the grandchild survived";
  }
}

TEST_P(GroupedRunTest, ProgramThatLeavesABackgroundChildStillCompletes) {
  // The background child keeps the output socket open after the program has exited.
  std::string p = script("/system/bin/spawner", "sleep 1000 & echo $! > " + host("/gc.pid") + "; echo done");
  std::string out;
  // The sleep holds the output open for 1000 s, so the runner has to finish on the program's exit
  // and not on end of file. The limit of 0 must not act as an immediate timeout.
  EXPECT_TRUE(run_timed(p, {p}, false, out, 64, 0));
  EXPECT_EQ(out, "done\n");
  EXPECT_TRUE(run_supervised(p, {p}, false));
  stray_pid("/gc.pid");
}

TEST_P(GroupedRunTest, StopRequestKillsTheSupervisedChildAtOnce) {
  // The pid is written under another name and then renamed, so once gc.pid exists its content is
  // complete.
  std::string p = script("/system/bin/long", "sleep 1000 & echo $! > " + host("/gc.tmp") + "; mv " + host("/gc.tmp") +
                                                 " " + host("/gc.pid") + "; wait");
  std::atomic<int> result{-1};
  // run_supervised blocks until the child ends, so it needs its own thread. The result stays -1
  // until the run has returned.
  std::thread t([&] { result = run_supervised(p, {p}, false) ? 1 : 0; });
  wait_for_file(host("/gc.pid"));
  pid_t child = g_current_child.load();
  EXPECT_GT(child, 0) << "the running child is registered";
  runner_stop_request();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(g_current_child.load(), 0);
  pid_t grandchild = stray_pid("/gc.pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_soon(grandchild));
}

TEST_F(CommandRunnerTest, CancelledRunNeverStartsItsProgram) {
  std::string p = script("/system/bin/mark", "touch " + host("/ran") + "; echo x");
  g_cancel = true;
  EXPECT_FALSE(run_supervised(p, {p}, false));
  // Checked before the timed run below, which ignores the flag and does create the file.
  EXPECT_FALSE(exists(host("/ran")));
  // The cancel flag belongs to supervised runs only.
  std::string out;
  EXPECT_TRUE(run_timed(p, {p}, false, out, 64, 30));
}

TEST_F(CommandRunnerTest, CompileScanRunsOncePerSupervisedRunWhileEnabled) {
  // Static so that the hook's lambda can reach it without a capture; it is set to zero again for
  // repeated runs in one process.
  static std::atomic<int> scans;
  scans = 0;
  g_compile_scan_hook = [] { ++scans; };
  std::string p = script("/system/bin/slow", "sleep 0.4");
  EXPECT_TRUE(run_supervised(p, {p}, false));
  EXPECT_EQ(scans.load(), 0) << "scan disabled";
  g_compile_scan_enabled = true;
  EXPECT_TRUE(run_supervised(p, {p}, false));
  EXPECT_TRUE(run_supervised(p, {p}, false));
  EXPECT_EQ(scans.load(), 2);
}

TEST_F(CommandRunnerTest, CaptureKeepsTheFirstCapBytesAndSucceeds) {
  // The program writes far more than the small caps. The runner must go on reading and discard the
  // rest, or the script would block or die of a broken pipe and not exit with 0. With cap 6,
  // "out\n" takes 4 bytes, leaving 2 for "aa", or for "er" when errors are merged.
  std::string p = script("/system/bin/talk", "echo out; echo err >&2; head -c 100000 /dev/zero | tr '\\0' a");
  const std::string as(100000, 'a');
  struct Case {
    Stderr err;
    size_t cap;
    std::string want;
  } cases[] = {
      {Stderr::Null, 1 << 20, "out\n" + as},
      {Stderr::Merge, 1 << 20, "out\nerr\n" + as},
      {Stderr::Null, 6, "out\naa"},
      {Stderr::Merge, 6, "out\ner"},
      {Stderr::Null, 0, ""},
  };
  for (const auto& c : cases) {
    // Old content must be replaced, not appended to; with cap 0 the result is empty.
    std::string out = "stale";
    EXPECT_TRUE(run_capture(p, {p}, out, c.cap, Lookup::Path, c.err)) << c.cap;
    EXPECT_EQ(out, c.want) << "cap " << c.cap << " merge " << (c.err == Stderr::Merge);
  }
  std::string out;
  EXPECT_TRUE(run_timed(p, {p}, false, out, 6, 30));
  EXPECT_EQ(out, "out\ner");
  EXPECT_TRUE(run_drain(p, {p}));
}

TEST_F(CommandRunnerTest, TimedChildrenGetTheFixedEnvironmentOthersTheDaemons) {
  // Bare names are looked up inside the device alone, so the host's env program is copied there.
  ASSERT_EQ(test::sh("cp /usr/bin/env '" + host("/system/bin/env") + "'"), 0);
  setenv("TIDYD_TEST_MARK", "1", 1);
  std::string out;
  ASSERT_TRUE(run_timed("env", {"env"}, true, out, 4096, 30));
  // An exact comparison: the three entries come in this order, and the mark set above must not
  // appear.
  EXPECT_EQ(out, std::string(paths::kChildPath) + "\nANDROID_DATA=/data\nANDROID_ROOT=/system\n");
  ASSERT_TRUE(run_capture("/system/bin/env", {"env"}, out, 1 << 20));
  EXPECT_NE(out.find("TIDYD_TEST_MARK=1\n"), std::string::npos);
  unsetenv("TIDYD_TEST_MARK");
}

TEST_F(CommandRunnerTest, StdinIsNullForTimedRunsAndInheritedOtherwise) {
  std::string p = script("/system/bin/reader", "if read -r line; then echo \"got $line\"; else echo eof; fi");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Eight bytes fit in the pipe, so the write does not block, and closing the write end lets a
  // reader reach end of file.
  ASSERT_EQ(write(fds[1], "one\ntwo\n", 8), 8);
  close(fds[1]);
  int saved = dup(0);
  dup2(fds[0], 0);
  close(fds[0]);
  std::string timed, captured;
  // The timed run goes first: had it inherited stdin it would have taken "one", and the capture
  // would get "two". Results are kept and checked only after stdin is restored, so a failure
  // cannot leave the test with the pipe as its input.
  bool timed_ok = run_timed(p, {p}, false, timed, 64, 30);
  bool captured_ok = run_capture(p, {p}, captured, 64);
  dup2(saved, 0);
  close(saved);
  EXPECT_TRUE(timed_ok);
  EXPECT_EQ(timed, "eof\n");
  EXPECT_TRUE(captured_ok);
  EXPECT_EQ(captured, "got one\n");
}

TEST_F(CommandRunnerTest, BareNamesAreSearchedOnlyInsideTheDevice) {
  std::string out;
  // Host programs with these names exist, the device has none.
  setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_FALSE(run_quiet_search("sh", {"sh", "-c", "exit 0"}));
  EXPECT_FALSE(run_timed("true", {"true"}, true, out, 64, 30));
  script("/bin/sh", "exit 0");
  script("/system/bin/true", "echo device");
  EXPECT_TRUE(run_quiet_search("sh", {"sh"}));
  // Found in /system/bin although PATH names just /usr/bin and /bin: the timed search does not
  // follow the daemon's PATH.
  EXPECT_TRUE(run_timed("true", {"true"}, true, out, 64, 30));
  EXPECT_EQ(out, "device\n");
}

TEST_F(CommandRunnerTest, SearchPathRules) {
  script("/vendor/xbin/only-default", "exit 0");
  script("/a/later", "exit 1", 0644);
  script("/b/later", "exit 0");
  script("/system/bin/sub/tool", "exit 0");
  struct Case {
    const char* path_env;  // null: no PATH at all
    const char* name;
    bool found;
  } cases[] = {
      {nullptr, "only-default", true},
      {"", "only-default", true},
      {"/a:/b", "later", true},  // not executable in /a, so /b is tried
      {"/a", "later", false},
      {"/system/bin", "sub/tool", false},  // a name with a slash is never searched
      {"/system/bin", "only-default", false},
  };
  for (const auto& c : cases) {
    if (c.path_env)
      setenv("PATH", c.path_env, 1);
    else
      unsetenv("PATH");
    // The scripts meant to be found exit with 0, so success here means found and run. The file
    // /a/later would exit with 1, so running it by mistake also fails.
    EXPECT_EQ(run_quiet_search(c.name, {c.name}), c.found) << (c.path_env ? c.path_env : "(no PATH)") << " " << c.name;
  }
}

TEST_F(CommandRunnerTest, RunAsDropsToTheUidWithoutRootGroups) {
  if (!test::is_root()) GTEST_SKIP() << "changing uid needs root";
  // The script compares its real uid and its full group list with the two arguments, so one group
  // too many makes it fail.
  std::string p = script("/system/bin/who", "[ \"$(id -u)\" = \"$1\" ] && [ \"$(id -G)\" = \"$2\" ]");
  EXPECT_TRUE(run_as(p, {p, "10123", "10123"}, 10123));
  EXPECT_TRUE(run_as(p, {p, "0", "0"}, -1));
  // The counter-check: with the uid dropped, the claim to be root must fail, which shows that the
  // script really tests it.
  EXPECT_FALSE(run_as(p, {p, "0", "0"}, 10123));
  // A daemon with supplementary groups of its own: the child keeps none of them.
  EXPECT_EXIT(
      {
        const gid_t extra[] = {4242};
        bool ok = setgroups(1, extra) == 0 && run_as(p, {p, "0", "0 4242"}, -1) && run_as(p, {p, "10123", "10123"}, 10123);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(GroupedRunTest, EveryChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The daemon ignores SIGPIPE; here a blocked and two ignored signals stand for its state.
  const std::string out = host("/signals");
  // exec turns the shell into grep, so /proc/self/status describes the very process the runner
  // started. The result goes to a file because not every runner returns output.
  std::string p = script("/system/bin/sigs", "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + out + "'");
  std::vector<Runner> runners = every_runner();
  runners.push_back({"spawn_background", [](const std::string& p) {
                       BackgroundChild c;
                       return spawn_background(p, {p}, c) && wait_background(c, 10000) && c.status == 0;
                     }});
  // Each runner gets a fresh forked child, so the signal state set there stays out of the test
  // process. All zeros means nothing leaked; an inherited SIGHUP (1) and SIGPIPE (13) would show
  // as 1001 at the end of SigIgn.
  for (const Runner& r : runners) {
    EXPECT_EXIT(
        {
          signal(SIGPIPE, SIG_IGN);
          signal(SIGHUP, SIG_IGN);
          sigset_t usr;
          sigemptyset(&usr);
          sigaddset(&usr, SIGUSR1);
          pthread_sigmask(SIG_BLOCK, &usr, nullptr);
          r.run(p);  // timed runs need output to succeed; only the file matters here
          const std::string got = read_file(out);
          fprintf(stderr, "%s", got.c_str());
          _exit(got == "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << r.name;
  }
}

TEST_P(GroupedRunTest, BackgroundChildIsWaitedInMillisecondsAndKilledWithItsGroup) {
  std::string quick = script("/system/bin/quick", "exit 3");
  BackgroundChild c;
  ASSERT_TRUE(spawn_background(quick, {quick}, c));
  EXPECT_TRUE(wait_background(c, 10000));
  EXPECT_FALSE(c.running());
  // The status is the raw wait value, so it needs the W macros. The same object is used again
  // below, which is fine once its child has ended.
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 3);

  std::string slow = script("/system/bin/slow", "sleep 30 & echo $! > '" + host("/grandchild") + "'; wait");
  ASSERT_TRUE(spawn_background(slow, {slow}, c));
  wait_for_file(host("/grandchild"));
  pid_t grandchild = stray_pid("/grandchild");
  EXPECT_FALSE(wait_background(c, 0)) << "0 only looks";
  EXPECT_FALSE(wait_background(c, 20));
  kill_background(c);
  EXPECT_FALSE(c.running());
  EXPECT_TRUE(ends_soon(grandchild)) << "the whole group goes";
  // A missing program may fail at the start or later through its status; either is accepted, as
  // long as it does not count as a success.
  EXPECT_FALSE(spawn_background("/system/bin/none", {"none"}, c) && wait_background(c, 10000) && c.status == 0);
}

TEST_F(CommandRunnerTest, WorksWhenTheDaemonHasClosedSomeStandardDescriptors) {
  // New descriptors then take the free low numbers; redirecting one must not clobber another.
  std::string p = script("/system/bin/hi", "echo hi; echo err >&2");
  // With 0 and 1 closed, for example, a new pipe gets exactly those two numbers, which the child
  // then needs for its own input and output.
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : closed_sets) {
    // Closing descriptors in a forked child keeps the test's own output working. The capture
    // expects "hi" alone, the timed run both lines, because it merges errors.
    EXPECT_EXIT(
        {
          for (int fd : closed) close(fd);
          std::string a;
          std::string b;
          bool ok = run_capture(p, {p}, a, 64) && run_timed(p, {p}, false, b, 64, 30);
          _exit(ok && a == "hi\n" && b == "hi\nerr\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "closed " << closed.size() << " starting at " << closed[0];
  }
}

}  // namespace
}  // namespace tidyd
