// RUN dex2 through the real binary: the uploaded settings are the ones used, the daemon shields
// itself while it compiles, and STOP ends the run and gives the daemon its score back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "compile/compile_fixture.h"
#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// Whether a process here may lower its own score (containers often lack CAP_SYS_RESOURCE).
bool can_shield() {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen("/proc/self/oom_score_adj", "w");
    _exit(f && std::fputs("-1000", f) >= 0 && std::fclose(f) == 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string upload(const DaemonProcess& d, std::string_view name, std::string_view body) {
  return d.client("UPLOAD " + std::string(name) + " " + std::to_string(body.size()) + "\n" + std::string(body)).out;
}

TEST(DaemonCompile, RunAndStopThroughTheDaemon) {
  SimDevice dev;
  write_file(dev.dir() + "/fixtures/compile", "com.android.chrome 600 ok\n* 0 ok\n");
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  const std::string score = "/proc/" + std::to_string(d.pid()) + "/oom_score_adj";
  const std::string before = read_file(score);
  // The start-up compile of the companion app.
  ASSERT_TRUE(eventually([&] { return has(read_file(dev.dir() + "/journal"), "compile\t-m\tspeed\tio.tidyd.companion"); }));

  EXPECT_EQ(upload(d, "compile.conf", "编译模式=everything\n编译应用=system\n"), "UPDATED\n");
  EXPECT_EQ(d.client("RUN dex2\n").out, "QUEUED\n");
  auto chrome_compiling = [&] {
    return has(read_file(dev.dir() + "/journal"), "compile\t-m\teverything\tcom.android.chrome");
  };
  ASSERT_TRUE(eventually(chrome_compiling));
  if (can_shield()) {
    EXPECT_TRUE(eventually([&] { return read_file(score) == "-1000\n"; }));
  }
  EXPECT_EQ(d.client("STOP\n").out, "STOPPED\n");
  const std::string logs = dev.dir() + "/data/adb/tidyd/";
  ASSERT_TRUE(eventually([&] {
    return has(read_file(logs + "log.md") + read_file(logs + "crash.md"), "应用编译【everything】模式编译已取消");
  }));
  EXPECT_TRUE(eventually([&] { return read_file(score) == before; }));
  EXPECT_TRUE(has(read_file(logs + "log.md"), "🏔开始应用编译"));
  EXPECT_EQ(d.stop(), 0);
}

// The package manager's way of installing: the new list renamed over the old one.
void install(const SimDevice& dev, const std::string& list, const std::string& name, int uid) {
  const std::string path = dev.host("/data/system/packages.list");
  write_file(path + ".new", list + name + " " + std::to_string(uid) + " 0 /data/user/0/" + name + " default 3003\n");
  rename((path + ".new").c_str(), path.c_str());
}

TEST(DaemonCompile, TheUploadedSwitchStartsTheAutomaticCompile) {
  SimDevice dev;
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  const std::string list = read_file(dev.host("/data/system/packages.list"));
  EXPECT_EQ(upload(d, "compile.conf", "自动编译=1\n编译应用=app\n"), "UPDATED\n");
  // The thread stores its first reading once it runs; until then an install goes unseen, so
  // install another app until one is compiled.
  std::string compiled;
  for (int i = 0; i < 10 && compiled.empty(); ++i) {
    const std::string name = "com.fresh.app" + std::to_string(i);
    write_file(dev.dir() + "/fixtures/packages",
               read_file(dev.dir() + "/fixtures/packages") + name + " " + std::to_string(10300 + i) + " user 0 false false 1\n");
    install(dev, list, name, 10300 + i);
    if (eventually([&] { return has(read_file(dev.host("/data/adb/tidyd/feature.log")), name + "编译完成"); }, 2000))
      compiled = name;
  }
  ASSERT_FALSE(compiled.empty());
  auto compiles_of = [&](const std::string& name) {
    int n = 0;
    for (const auto& c : dev.journal_calls())
      if (c.size() > 2 && c[0] == "cmd" && c[2] == "compile" && c.back() == name) ++n;
    return n;
  };
  EXPECT_EQ(compiles_of(compiled), 1);
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace tidyd::test
