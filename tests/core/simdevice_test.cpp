// The simulated device: its layout, its containment, and its fake tools as the daemon runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

namespace fs = std::filesystem;
using test::SimDevice;

// The status stays -1 if no pipe could be made. It is 127 if the program could not be executed and
// 128 if a signal ended it; otherwise it is the tool's own exit code.
struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs a device tool as the daemon runs its children: no shell, only the fixed environment.
ToolResult run_tool(const SimDevice& dev, std::string_view device_path, const std::vector<std::string>& argv) {
  // Only the path given to execve() is mapped into the device. argv[0] stays as the caller wrote
  // it, for example "am".
  std::string path = dev.host(device_path);
  // The argument and environment arrays are built before fork(), so the child has nothing to
  // allocate and makes only plain system calls. The pointers refer to the caller's strings, which
  // outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string env_path(paths::kChildPath);
  char* envp[] = {env_path.data(), const_cast<char*>("ANDROID_DATA=/data"),
                  const_cast<char*>("ANDROID_ROOT=/system"), nullptr};
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output is captured; error output still goes to the test's own.
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    execve(path.c_str(), args.data(), envp);
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // process.
    _exit(127);
  }
  // While the parent holds a write end, read() cannot report the end of the output and the loop
  // below would hang.
  close(p[1]);
  ToolResult r;
  char buf[4096];
  // The output is drained before waitpid(), because a tool that fills the pipe would block while
  // the parent waits for it to exit. The loop ends once no process holds the write end, so a
  // background child must not keep the tool's standard output open.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return r;
}

// The caller passes the identifier already reduced to its safe characters; nothing is filtered
// here.
std::string ack_file(const SimDevice& dev, std::string_view safe_id) {
  return dev.host(paths::kCompanionAckDir) + "/" + std::string(paths::kAckPrefix) + std::string(safe_id);
}

// A cold app acknowledges its first broadcast after about a second, in the background.
std::string wait_for_ack(const SimDevice& dev, std::string_view safe_id) {
  const std::string path = ack_file(dev, safe_id);
  // Polls every 10 ms for about 5 seconds at least. If no file appears the function still returns,
  // and the caller's comparison reports the failure.
  for (int i = 0; i < 500 && !test::exists(path); ++i) usleep(10000);
  return test::read_file(path);
}

// Each element reaches the tool as one argument without a shell, so a message with tabs or line
// feeds needs no quoting. The ack_id extra is what the acknowledgement file is later named after.
std::vector<std::string> broadcast_argv(const std::string& ack_id, const std::string& message) {
  return {"am", "broadcast", "--user", "0", "-f", "0x11000000", "--receiver-foreground",
          "--receiver-include-background", "-n", std::string(paths::kCompanionReceiver), "-a",
          std::string(paths::kActionNotify), "--es", "title", "清理完成 ✅", "--es", "message", message,
          "--es", "ack_id", ack_id};
}

TEST(SimDevice, FreshInstallationLayout) {
  SimDevice dev;
  for (std::string_view p : {paths::kMainSettings, paths::kSuppressSettings, paths::kOptimizeSettings,
                             paths::kRedirectSettings, paths::kCompileSettings, paths::kRulesFile,
                             paths::kExcludeFile, paths::kClassifyRules, paths::kStatsFile, paths::kModuleProp,
                             paths::kSystemPackageList, paths::kCompanionSharedDir, paths::kCompanionAckDir,
                             paths::kSocketDir, paths::kBootWaitPath, paths::kAm, paths::kCmd, paths::kDumpsys,
                             paths::kSh, std::string_view("/dev/cpuset/top-app/cgroup.procs"),
                             std::string_view("/data/adb/ksud")})
    EXPECT_TRUE(test::exists(dev.host(p))) << p;

  std::string settings = test::read_file(dev.host(paths::kMainSettings));
  // The leading line feed in each pattern ties it to the start of a line, so a commented line or a
  // longer key with the same ending does not match.
  for (const char* line : {"\n通知=1\n", "\n回收站=0\n", "\n脏块模式=1\n", "\n文件归类=1\n", "\n清理垃圾=0\n"})
    EXPECT_NE(settings.find(line), std::string::npos) << line;
  std::istringstream lines(settings);
  for (std::string l; std::getline(lines, l);) {
    // Commented lines may mention a time, but an active one would make the daemon start tasks on
    // its own during a test.
    if (!l.empty() && l[0] != '#') {
      EXPECT_EQ(l.find("时间="), std::string::npos) << "schedules a task: " << l;
    }
  }
  EXPECT_NE(test::read_file(dev.host(paths::kCompileSettings)).find("自动编译=0\n"), std::string::npos);
  // rfind() with position 0 is a prefix test: the id has to be the first line.
  EXPECT_EQ(test::read_file(dev.host(paths::kModuleProp)).rfind("id=tidyd\n", 0), 0u);

  // The companion's line in the real field layout, and a file only system may write.
  std::string list = test::read_file(dev.host(paths::kSystemPackageList));
  // The trailing space ends the path field, so a longer path with the same beginning does not
  // match.
  EXPECT_NE(list.find("io.tidyd.companion 10250 0 /data/user/0/io.tidyd.companion "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dev.host(paths::kSystemPackageList).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Owners are checked only as root, because an ordinary user cannot give files to other user ids.
  if (test::is_root()) {
    EXPECT_EQ(st.st_uid, 1000u);
    ASSERT_EQ(stat(dev.host("/data/user/0/com.tencent.mm").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 10201u);
  }
  // Both names must resolve to the same directory, so that a change made through one path is
  // visible through the other.
  EXPECT_EQ(fs::canonical(dev.host("/data/user/0/com.tencent.mm")),
            fs::canonical(dev.host("/data/data/com.tencent.mm")));
  EXPECT_EQ(fs::canonical(dev.host("/sdcard/Download")), fs::canonical(dev.host("/data/media/0/Download")));
}

// Each option changes one thing: --booting leaves the boot property at 0, and --no-storage leaves
// out kBootWaitPath while kBootWaitDir is still there.
TEST(SimDevice, BootOptions) {
  struct Case {
    std::vector<std::string> options;
    const char* boot_completed;
    bool storage;
  } cases[] = {
      {{}, "1\n", true},
      {{"--booting"}, "0\n", true},
      {{"--no-storage"}, "1\n", false},
  };
  for (const auto& c : cases) {
    SimDevice dev(c.options);
    std::string prop = dev.host(paths::kPropertyDir) + "/" + std::string(paths::kBootProperty);
    EXPECT_EQ(test::read_file(prop), c.boot_completed) << testing::PrintToString(c.options);
    EXPECT_EQ(test::exists(dev.host(paths::kBootWaitPath)), c.storage) << testing::PrintToString(c.options);
    EXPECT_TRUE(test::exists(dev.host(paths::kBootWaitDir)));
  }
}

// A link that led outside would let a tool or a cleaning task act on the host's files. The link to
// /proc is the one exception.
TEST(SimDevice, NoLinkLeavesTheDeviceExceptProc) {
  SimDevice dev;
  // The root is resolved first because the link targets below are resolved too; a temporary
  // directory reached through a link would otherwise seem to lie elsewhere.
  fs::path root = fs::canonical(dev.dir());
  int links = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    ++links;
    fs::path target = fs::read_symlink(it->path());
    if (it->path() == root / "proc") {
      EXPECT_EQ(target, "/proc");
      it.disable_recursion_pending();
      continue;
    }
    // An absolute target would be looked up from the host's root rather than the device's.
    EXPECT_TRUE(target.is_relative()) << it->path() << " -> " << target;
    fs::path resolved = fs::weakly_canonical(it->path());
    // A path inside the device gives something like "data/media/0", while one outside begins with
    // "..". An empty result means that the two paths cannot be related.
    std::string rel = resolved.lexically_relative(root).string();
    EXPECT_FALSE(rel.empty() || rel.rfind("..", 0) == 0) << it->path() << " -> " << resolved;
  }
  // Without a lower bound the test would also pass on a tree with no links, having checked
  // nothing.
  EXPECT_GE(links, 6);
}

TEST(SimDevice, BroadcastUnderTheDaemonsEnvironmentAcknowledges) {
  SimDevice dev;
  std::string message = "第一行\n\tindented \\ end";
  ToolResult r = run_tool(dev, paths::kAm, broadcast_argv("17-42.x_y/?é", message));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Broadcasting: Intent { act=io.tidyd.companion.NOTIFY flg=0x11000000 "
            "cmp=io.tidyd.companion/.EventReceiver (has extras) }\nBroadcast completed: result=0\n");
  // Only the safe characters name the file; it holds the identifier as given.
  EXPECT_EQ(wait_for_ack(dev, "17-42.x_y"), "17-42.x_y/?é\n");

  // The journal holds the call itself and nothing for the acknowledgement written in the
  // background.
  auto calls = dev.journal_calls();
  ASSERT_EQ(calls.size(), 1u);
  auto expected = broadcast_argv("17-42.x_y/?é", message);
  expected[0] = "am";
  EXPECT_EQ(calls[0], expected) << "every argument, tabs and line feeds included, comes back whole";
}

// One device goes through the states in order: silent, stopped, failing to start, running. The
// order matters because each step starts from the state the last one left. am returns 0 even when
// nothing is delivered, so the files are the only sign of what happened.
TEST(SimDevice, CompanionAppStates) {
  SimDevice dev;
  std::string ready = dev.host(paths::kCompanionSharedDir) + "/ready";
  std::vector<std::string> start = {"am", "start", "--user", "0", "-n", std::string(paths::kCompanionActivity)};
  test::make_dirs(dev.dir() + "/fixtures");

  // Fixtures of this kind work by existing; their content is empty. They are removed again after
  // use, or the final broadcast would get no answer.
  test::write_file(dev.dir() + "/fixtures/app_no_ack", "");
  EXPECT_EQ(run_tool(dev, paths::kAm, broadcast_argv("silent-1", "m")).status, 0);
  EXPECT_FALSE(test::exists(ack_file(dev, "silent-1")));
  fs::remove(dev.dir() + "/fixtures/app_no_ack");

  // A stopped app neither receives broadcasts nor is up until it is started again.
  EXPECT_EQ(run_tool(dev, paths::kAm, {"am", "force-stop", std::string(paths::kCompanionPackage)}).status, 0);
  EXPECT_TRUE(test::exists(dev.host(paths::kCompanionMarker)));
  run_tool(dev, paths::kAm, broadcast_argv("stopped-1", "m"));
  EXPECT_FALSE(test::exists(ack_file(dev, "stopped-1")));

  test::write_file(dev.dir() + "/fixtures/app_no_start", "");
  // The start command reports success although the app does not come up, so the ready file has to
  // be checked as well.
  EXPECT_EQ(run_tool(dev, paths::kAm, start).status, 0);
  EXPECT_FALSE(test::exists(ready));
  fs::remove(dev.dir() + "/fixtures/app_no_start");
  ToolResult r = run_tool(dev, paths::kAm, start);
  EXPECT_EQ(r.out, "Starting: Intent { cmp=io.tidyd.companion/.MainActivity }\n");
  EXPECT_TRUE(test::exists(ready));
  // A successful start clears the marker that force-stop left, and the next broadcast is
  // acknowledged again.
  EXPECT_FALSE(test::exists(dev.host(paths::kCompanionMarker)));
  run_tool(dev, paths::kAm, broadcast_argv("running-1", "m"));
  EXPECT_EQ(wait_for_ack(dev, "running-1"), "running-1\n");
}

// Each refused command runs once before its fixture exists and once after, which shows that the
// fixture causes the failure. The still_served command shows how narrow it is: with the fixture
// for com.example.notes, compiling com.tencent.mm still works.
TEST(SimDevice, FixturesMakeToolsFail) {
  SimDevice dev;
  struct Case {
    const char* fixture;  // relative to DIR/fixtures
    std::string tool;
    std::vector<std::string> refused;
    std::vector<std::string> still_served;
  } cases[] = {
      {"fail/cmd-package-compile@com.example.notes", "/system/bin/cmd",
       {"cmd", "package", "compile", "-m", "speed", "-f", "com.example.notes"},
       {"cmd", "package", "compile", "-m", "speed", "-f", "com.tencent.mm"}},
      {"logcat_no_all", "/system/bin/logcat", {"logcat", "-b", "all", "-c"}, {"logcat", "-c"}},
      {"fail/mount", "/system/bin/mount", {"mount", "-o", "remount,background_gc=off", "/data"}, {}},
      {"fail/ksud", "/data/adb/ksud", {"ksud", "sepolicy", "patch", "typeattribute su mlstrustedsubject"}, {}},
  };
  test::make_dirs(dev.dir() + "/fixtures/fail");
  for (const auto& c : cases) {
    EXPECT_EQ(run_tool(dev, c.tool, c.refused).status, 0) << c.fixture << ": serves before the fixture";
    test::write_file(dev.dir() + "/fixtures/" + c.fixture, "");
    EXPECT_NE(run_tool(dev, c.tool, c.refused).status, 0) << c.fixture;
    // The mount and ksud cases name no second command, so this check is left out for them.
    if (!c.still_served.empty()) {
      EXPECT_EQ(run_tool(dev, c.tool, c.still_served).status, 0) << c.fixture;
    }
  }
  // The policy tool took its rule once, before it was told to refuse.
  EXPECT_EQ(test::read_file(dev.dir() + "/sepolicy.log"), "typeattribute su mlstrustedsubject\n");
}

// One row of the table is edited and the tools are asked afterwards, so their answers must come
// from the table as it is at the time of the call.
TEST(SimDevice, PackageToolsAnswerFromTheFixtureTable) {
  SimDevice dev;
  std::string table = test::read_file(dev.dir() + "/fixtures/packages");
  const std::string before = "com.example.notes 10123 user 0 false false";
  size_t at = table.find(before);
  ASSERT_NE(at, std::string::npos);
  // In the new row 2 becomes enabled=2, true becomes hidden=true and false becomes suspended=false
  // in the dump.
  table.replace(at, before.size(), "com.example.notes 10123 user 2 true false");
  test::write_file(dev.dir() + "/fixtures/packages", table);

  ToolResult dump = run_tool(dev, paths::kDumpsys, {"dumpsys", "-t", "12", "package", "packages"});
  ASSERT_EQ(dump.status, 0);
  size_t pkg = dump.out.find("  Package [com.example.notes] (");
  ASSERT_NE(pkg, std::string::npos);
  // The search starts at the package's own heading, since other packages may have a "User 0" line
  // too.
  size_t user0 = dump.out.find("    User 0: ", pkg);
  ASSERT_NE(user0, std::string::npos);
  std::string line = dump.out.substr(user0, dump.out.find('\n', user0) - user0);
  EXPECT_NE(line.find(" hidden=true suspended=false "), std::string::npos) << line;
  EXPECT_NE(line.find(" enabled=2 "), std::string::npos) << line;

  // The package is now hidden and disabled but must still be listed as third-party. The -3 and -s
  // lists are each checked for one package that belongs and one that does not, through pm and cmd
  // in turn.
  ToolResult third = run_tool(dev, "/system/bin/pm", {"pm", "list", "packages", "-3"});
  EXPECT_NE(third.out.find("package:com.example.notes\n"), std::string::npos);
  EXPECT_EQ(third.out.find("package:com.android.systemui\n"), std::string::npos);
  ToolResult system = run_tool(dev, paths::kCmd, {"cmd", "package", "list", "packages", "-s"});
  EXPECT_NE(system.out.find("package:com.android.systemui\n"), std::string::npos);
  EXPECT_EQ(system.out.find("package:com.example.notes\n"), std::string::npos);
}

}  // namespace
}  // namespace tidyd
