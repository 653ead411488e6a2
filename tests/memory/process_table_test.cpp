#include "memory/process_table.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include "core/fd.h"
#include "core/paths.h"
#include "memory/memory_fixture.h"

namespace tidyd {
namespace {

namespace pt = process_table;
using test::FakeProc;
using test::SimDevice;

TEST(UidClasses, SecondaryUsersAreAppsButNotManaged) {
  struct Case {
    int uid;
    bool app, isolated, managed;
  } cases[] = {
      {1000, false, false, false},   {9999, false, false, false},  {10000, true, false, true},
      {19999, true, false, true},    {20000, false, false, true},  {98999, false, false, true},
      {99000, false, true, false},   {99999, false, true, false},  {110123, true, false, false},
      {199500, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(pt::is_app_uid(c.uid), c.app);
    EXPECT_EQ(pt::is_isolated_uid(c.uid), c.isolated);
    EXPECT_EQ(pt::is_listed_app_uid(c.uid), c.app || c.isolated);
    EXPECT_EQ(pt::is_managed_uid(c.uid), c.managed);
  }
}

TEST(ProtectedNames, SubstringsIgnoreCaseExactNamesKeepIt) {
  struct Case {
    const char* text;
    bool protected_;
  } cases[] = {
      {"com.android.SYSTEMUI", true},        {"com.android.systemuiplugin", true},
      {"com.miui.home", true},               {"com.example.inputmethod.pinyin", true},
      {"webview_zygote usap64", true},       {"sh", true},
      {"su", true},                          {"system", true},
      {"Sh", false},                         {"/system/bin/sh", false},
      {"shell_helper", false},               {"com.tencent.mm:push", false},
      {"", false},                           {"io.tidyd.companion", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pt::is_protected_name(c.text), c.protected_) << c.text;
}

TEST(PidList, EveryRunOfDigitsIsOnePidBelowTwoDropped) {
  test::TempDir tmp;
  struct Case {
    std::string text;
    size_t cap;
    std::vector<int> want;
  } cases[] = {
      {"12 1 0 345\n7", 16, {12, 345, 7}},
      {"5\n6\n7\n8\n", 2, {5, 6}},
      {"garbage-x9y10", 16, {9, 10}},
      {"", 16, {}},
      {"99999999999999999999 42\n", 16, {42}},
      {std::string(300, ' ') + "123456", 16, {123456}},  // a number across the read chunks
  };
  for (const Case& c : cases) {
    test::write_file(tmp / "procs", c.text);
    int out[16];
    size_t n = pt::read_pid_list(tmp / "procs", out, c.cap);
    EXPECT_EQ(std::vector<int>(out, out + n), c.want) << c.text;
  }
  int out[4];
  EXPECT_EQ(pt::read_pid_list(tmp / "missing", out, 4), 0u);
  EXPECT_EQ(pt::read_pid_list("", out, 4), 0u);
  EXPECT_EQ(pt::read_pid_list(tmp / "procs", out, 0), 0u);
}

TEST(OomScoreAdj, ParsesSignedLeadingDigitsElseSentinel) {
  FakeProc proc;
  struct Case {
    int pid;
    const char* text;
    int want;
  } cases[] = {
      {100, "-800\n", -800}, {101, "x", pt::kOomUnknown}, {102, "", pt::kOomUnknown},
      {103, "905", 905},     {104, "-", pt::kOomUnknown}, {105, "12x", 12},
  };
  for (const Case& c : cases) {
    proc.add(c.pid, 10123, c.text);
    EXPECT_EQ(pt::read_oom_score_adj(c.pid, proc.fd()), c.want) << c.text;
  }
  proc.add(106, 10123, "99999999999999999999");
  EXPECT_FALSE(pt::oom_valid(pt::read_oom_score_adj(106, proc.fd())));
  EXPECT_EQ(pt::read_oom_score_adj(107, proc.fd()), pt::kOomUnknown);  // exited
  EXPECT_EQ(pt::read_oom_score_adj(0, proc.fd()), pt::kOomUnknown);
  EXPECT_EQ(pt::read_oom_score_adj_strict(0), pt::kOomUnknownStrict);
  EXPECT_EQ(pt::read_oom_score_adj_strict(getpid()), pt::read_oom_score_adj(getpid(), -1));
}

TEST(UidOfPid, OwnerOfTheProcessDirectoryOrZero) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to give the stand-in processes app owners";
  FakeProc proc;
  proc.add(200, 10150, "0");
  EXPECT_EQ(pt::uid_of_pid(200, proc.fd()), 10150);
  EXPECT_EQ(pt::uid_of_pid(201, proc.fd()), 0);
  EXPECT_EQ(pt::uid_of_pid(0, proc.fd()), 0);
  EXPECT_EQ(pt::uid_of_pid(getpid(), -1), static_cast<int>(getuid()));
}

TEST(ResidentMib, SecondFieldInPagesToMib) {
  struct Case {
    const char* text;
    long want;
  } cases[] = {{"100000 51200 300 1 0 900 0\n", 200}, {"  7 255 1", 0}, {"7 -512 1", 0},
               {"7", 0},                               {"", 0},          {"1 99999999999999999 1", 3906250}};
  for (const Case& c : cases) EXPECT_EQ(pt::resident_mib(c.text, strlen(c.text)), c.want) << c.text;
}

// A child whose short name and command line the test chooses.
struct NamedChild {
  pid_t pid = -1;
  NamedChild(const char* comm, const char* argv0) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(gate[0]);
      if (comm) prctl(PR_SET_NAME, comm);
      if (argv0) execl("/bin/sleep", argv0, "1000", static_cast<char*>(nullptr));
      close(gate[1]);
      pause();
      _exit(0);
    }
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);  // returns at exec (close-on-exec) or stays until prctl + pause
    close(gate[0]);
    for (int i = 0; argv0 && i < 2000 && !test::read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with(argv0); ++i)
      usleep(1000);
    for (int i = 0; comm && i < 2000 && !test::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with(comm); ++i)
      usleep(1000);
  }
  ~NamedChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ProcessName, ShortNameProtectsCommandLineNamesTheProcess) {
  {
    NamedChild shell("sh", nullptr);
    char name[pt::kNameCap];
    EXPECT_TRUE(pt::process_name(shell.pid, name, sizeof name));
  }
  {
    NamedChild full_path_shell(nullptr, "/system/bin/sh");
    char name[pt::kNameCap];
    EXPECT_FALSE(pt::process_name(full_path_shell.pid, name, sizeof name));
    EXPECT_STREQ(name, "sh");
  }
  {
    NamedChild app(nullptr, "com.example.notes:sync");
    char name[pt::kNameCap];
    EXPECT_FALSE(pt::process_name(app.pid, name, sizeof name));
    EXPECT_STREQ(name, "com.example.notes:sync");
    char small[5];
    pt::process_name(app.pid, small, sizeof small);
    EXPECT_STREQ(small, "com.");
  }
  {
    NamedChild ui(nullptr, "com.android.systemui");
    EXPECT_TRUE(pt::process_name(ui.pid, nullptr, 0));
  }
  char name[pt::kNameCap] = "stale";
  EXPECT_FALSE(pt::process_name(0x7ffffff0, name, sizeof name));
  EXPECT_STREQ(name, "");
}

class AppsTree : public ::testing::Test {
 protected:
  void SetUp() override { pt::reset_for_test(); }
  void TearDown() override { pt::reset_for_test(); }
  SimDevice dev_;
};

TEST_F(AppsTree, WithoutUidEntriesTheFirstRootIsChosen) {
  test::make_dirs(dev_.host("/dev/memcg/apps"));
  EXPECT_EQ(pt::apps_cgroup_root(), "/sys/fs/cgroup/apps");
  char dir[pt::kUidDirCap];
  ASSERT_TRUE(pt::uid_cgroup_dir(10123, dir, sizeof dir));
  EXPECT_STREQ(dir, "/sys/fs/cgroup/apps/uid_10123");
  EXPECT_FALSE(pt::uid_cgroup_dir(9999, dir, sizeof dir));
  EXPECT_FALSE(pt::uid_cgroup_dir(10123, dir, 20));  // does not fit
  EXPECT_FALSE(pt::uid_cgroup_dir(10123, nullptr, 64));
}

TEST_F(AppsTree, PidEntriesFirstThenTheCgroupProcsFile) {
  test::make_dirs(dev_.host("/dev/memcg/apps/uid_10123/pid_1234"));
  test::make_dirs(dev_.host("/dev/memcg/apps/uid_10123/pid_12ab"));
  test::make_dirs(dev_.host("/dev/memcg/apps/uid_10123/pid_1"));
  test::make_dirs(dev_.host("/dev/memcg/apps/uid_10124"));
  test::write_file(dev_.host("/dev/memcg/apps/uid_10124/cgroup.procs"), "77\n78\n");
  EXPECT_EQ(pt::apps_cgroup_root(), "/dev/memcg/apps");
  int out[8];
  size_t n = pt::pids_of_uid(10123, out, 8);
  EXPECT_EQ(std::vector<int>(out, out + n), std::vector<int>{1234});
  n = pt::pids_of_uid(10124, out, 8);
  EXPECT_EQ(std::vector<int>(out, out + n), (std::vector<int>{77, 78}));
  EXPECT_EQ(pt::pids_of_uid(10125, out, 8), 0u);
}

TEST_F(AppsTree, MovingBackFallsThroughToTheRoots) {
  test::make_dirs(dev_.host("/dev/memcg/apps/uid_10123"));
  test::make_dirs(dev_.host("/sys/fs/cgroup"));
  test::write_file(dev_.host("/dev/memcg/apps/uid_10123/cgroup.procs"), "");
  test::write_file(dev_.host("/sys/fs/cgroup/cgroup.procs"), "");
  ASSERT_EQ(pt::apps_cgroup_root(), "/dev/memcg/apps");
  EXPECT_TRUE(pt::move_pid_to_uid_cgroup(4321, 10123));
  EXPECT_EQ(test::read_file(dev_.host("/dev/memcg/apps/uid_10123/cgroup.procs")), "4321\n");
  // A secondary user's app goes to a root; with no root writable the move fails.
  EXPECT_TRUE(pt::move_pid_to_uid_cgroup(4322, 110123));
  EXPECT_EQ(test::read_file(dev_.host("/sys/fs/cgroup/cgroup.procs")), "4322\n");
  unlink(dev_.host("/sys/fs/cgroup/cgroup.procs").c_str());
  EXPECT_FALSE(pt::move_pid_to_uid_cgroup(4323, 110123));
  EXPECT_FALSE(pt::move_pid_to_uid_cgroup(1, 10123));
}

TEST_F(AppsTree, PackageUidIsTheDataDirectoryOwner) {
  if (!test::is_root()) GTEST_SKIP() << "needs root: the device's app directories belong to app uids";
  EXPECT_EQ(pt::uid_of_package("com.example.notes"), 10123);
  EXPECT_EQ(pt::uid_of_package("com.android.settings"), 0);  // system uid: not managed
  EXPECT_EQ(pt::uid_of_package("not.installed"), 0);
  EXPECT_EQ(pt::uid_of_package(""), 0);
  EXPECT_EQ(pt::uid_of_package("../data/com.example.notes"), 0);
}

TEST(FreezerMarker, OnlyTheDaemonsGroupCarriesIt) {
  EXPECT_FALSE(pt::has_freezer_marker(getpid()));
  EXPECT_FALSE(pt::has_freezer_marker(1 << 30));
  EXPECT_FALSE(pt::has_freezer_marker(1));
}

}  // namespace
}  // namespace tidyd
