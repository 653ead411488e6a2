// The freezer on the real kernel: a cgroup v2 subtree of the test's own, real child processes.
#include "memory/freezer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fileio.h"
#include "core/paths.h"
#include "memory/foreground_tracker.h"
#include "memory/memory_fixture.h"
#include "memory/process_table.h"

namespace tidyd {
namespace {

namespace pt = process_table;
using test::MemoryDevice;
using test::TestProcess;

constexpr int kNotes = 10123;   // com.example.notes
constexpr int kWechat = 10201;  // com.tencent.mm
constexpr int kQq = 10202;      // com.tencent.mobileqq

void set_oom(const TestProcess& p, int oom) {
  test::write_text("/proc/" + std::to_string(p.pid) + "/oom_score_adj", std::to_string(oom) + "\n");
}

bool excluded_keep(std::string_view name) { return name.ends_with(":keep"); }

class FreezerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TIDYD_SKIP_WITHOUT(mem_);
    if (mem_.sandbox().why().size()) GTEST_SKIP() << mem_.sandbox().why();
    g_freeze_mode.store(true);
  }
  Freezer& fz() { return Freezer::instance(); }
  std::string group_procs() { return mem_.sandbox().path() + "/" + std::string(paths::kFreezerGroupName) + "/cgroup.procs"; }
  bool in_own_group(const TestProcess& p) {
    return mem_.group_of(p.pid).starts_with(mem_.uid_dir(p.uid));
  }

  MemoryDevice mem_;
  test::FreshMemoryState state_;
};

TEST_F(FreezerTest, SweepFreezesOnlyAppsWhollyAt201OrMore) {
  TestProcess notes = mem_.start(kNotes, 201, "com.example.notes");
  TestProcess push = mem_.start(kNotes, 900, "com.example.notes:push");
  TestProcess wechat = mem_.start(kWechat, 200, "com.tencent.mm");
  TestProcess qq = mem_.start(kQq, 950, "com.tencent.mobileqq");
  TestProcess qq_main = mem_.start(kQq, 0, "com.tencent.mobileqq:main");

  EXPECT_EQ(fz().sweep(pt::proc_dir()), 1);
  EXPECT_EQ(fz().kind(), Freezer::kUnified);
  for (const TestProcess& p : {notes, push}) {
    EXPECT_TRUE(mem_.frozen(p.pid)) << p.name;
    EXPECT_TRUE(pt::has_freezer_marker(p.pid));
  }
  for (const TestProcess& p : {wechat, qq, qq_main}) EXPECT_FALSE(mem_.frozen(p.pid)) << p.name;
  EXPECT_TRUE(fz().is_frozen(kNotes));
  EXPECT_FALSE(fz().is_frozen(kWechat));
  EXPECT_EQ(fz().ms_until_next_check(), -1);  // a forced sweep queues nothing
  std::string log = test::read_file(mem_.dev().host(paths::kFeatureLog));
  EXPECT_NE(log.find("进程冻结 com.example.notes:push"), std::string::npos) << log;

  fz().thaw_all();
  for (const TestProcess& p : {notes, push}) {
    EXPECT_FALSE(mem_.frozen(p.pid));
    EXPECT_TRUE(in_own_group(p)) << mem_.group_of(p.pid);
  }
  EXPECT_EQ(test::read_file(group_procs()), "");
}

TEST_F(FreezerTest, ForegroundSwitchThawsAndTheOldForegroundIsCheckedAgain) {
  TestProcess notes = mem_.start(kNotes, 900, "com.example.notes");
  TestProcess sync = mem_.start(kNotes, 950, "com.example.notes:sync");
  TestProcess wechat = mem_.start(kWechat, 0, "com.tencent.mm");
  mem_.set_top_app({wechat.pid});
  foreground::on_top_app_changed(pt::proc_dir());
  EXPECT_EQ(g_foreground_uid.load(), kWechat);
  ASSERT_EQ(fz().sweep(pt::proc_dir()), 1);
  ASSERT_TRUE(mem_.frozen(notes.pid));

  // The user opens the notes app: the system raises it, the top-app list names it.
  set_oom(notes, 0);
  set_oom(wechat, 700);
  mem_.set_top_app({notes.pid});
  foreground::on_top_app_changed(pt::proc_dir());
  EXPECT_EQ(g_foreground_uid.load(), kNotes);
  EXPECT_FALSE(fz().is_frozen(kNotes));
  for (const TestProcess& p : {notes, sync}) {
    EXPECT_FALSE(mem_.frozen(p.pid));
    EXPECT_TRUE(in_own_group(p)) << mem_.group_of(p.pid);
  }
  // The app left behind waits in the pending slot and freezes on the memory thread's next turn.
  EXPECT_EQ(fz().pending_check.load(), kWechat);
  EXPECT_FALSE(mem_.frozen(wechat.pid));
  fz().run_pending_check(pt::proc_dir());
  EXPECT_TRUE(mem_.frozen(wechat.pid));
  EXPECT_FALSE(mem_.frozen(notes.pid));
}

TEST_F(FreezerTest, NewProcessOfAFrozenAppIsFrozenAtOnceUnlessExcluded) {
  fz().set_exclusion_filter(excluded_keep);
  TestProcess notes = mem_.start(kNotes, 900, "com.example.notes");
  TestProcess stranger = mem_.start(kWechat, 900, "com.tencent.mm");
  ASSERT_EQ(fz().sweep(pt::proc_dir()), 2);
  ASSERT_GE(fz().inotify_fd(), 0);

  TestProcess fresh = mem_.start(kNotes, 900, "com.example.notes:fresh");
  TestProcess keep = mem_.start(kNotes, 900, "com.example.notes:keep");
  fz().thaw_uid(kWechat, 0, pt::proc_dir());
  // A pid entry naming another app's process (a recycled pid) is left where it is.
  std::string odd = mem_.uid_dir(kNotes) + "/pid_" + std::to_string(stranger.pid);
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  fz().on_uid_dir_events();

  EXPECT_TRUE(mem_.frozen(fresh.pid));
  EXPECT_FALSE(mem_.frozen(keep.pid));
  EXPECT_FALSE(mem_.frozen(stranger.pid));
  int pids[8];
  EXPECT_EQ(fz().frozen_pids_of_uid(kNotes, pids, 8), 2u);

  // The next policy pass of the frozen app thaws an excluded process it finds recorded.
  test::write_text(group_procs(), std::to_string(keep.pid) + "\n");
  ASSERT_TRUE(mem_.frozen(keep.pid));
  fz().freeze_check(kNotes, false, pt::proc_dir(), nullptr, 0);
  EXPECT_TRUE(mem_.frozen(notes.pid));
  EXPECT_TRUE(mem_.frozen(keep.pid));  // not recorded: only thaw_all empties the group of it
  fz().thaw_all();
  EXPECT_FALSE(mem_.frozen(keep.pid));
  EXPECT_TRUE(in_own_group(keep));
}

TEST_F(FreezerTest, RevalidationThawsAnAppThatCameBackUp) {
  TestProcess notes = mem_.start(kNotes, 900, "com.example.notes");
  TestProcess wechat = mem_.start(kWechat, 900, "com.tencent.mm");
  ASSERT_EQ(fz().sweep(pt::proc_dir()), 2);
  set_oom(notes, 100);  // e.g. a foreground service started
  fz().revalidate(pt::proc_dir(), nullptr, 0);
  EXPECT_FALSE(mem_.frozen(notes.pid));
  EXPECT_TRUE(mem_.frozen(wechat.pid));
  // A frozen app whose processes are all gone is forgotten.
  mem_.kill(wechat);
  fz().revalidate(pt::proc_dir(), nullptr, 0);
  EXPECT_FALSE(fz().is_frozen(kWechat));
}

TEST_F(FreezerTest, RestartTakesOverTheGroupOrThawsWhatNoLongerQualifies) {
  TestProcess notes = mem_.start(kNotes, 900, "com.example.notes");
  TestProcess wechat = mem_.start(kWechat, 900, "com.tencent.mm");
  ASSERT_EQ(fz().sweep(pt::proc_dir()), 2);
  // As after a SIGKILL: a new instance with empty tables finds the group still populated.
  test::FreshMemoryState::reset();
  g_freeze_mode.store(true);
  set_oom(wechat, 100);
  fz().adopt_previous_run();
  EXPECT_TRUE(fz().is_frozen(kNotes));
  EXPECT_TRUE(mem_.frozen(notes.pid));
  EXPECT_FALSE(mem_.frozen(wechat.pid));
  EXPECT_TRUE(in_own_group(wechat));
  // Started outside freeze mode, the next instance releases everything.
  test::FreshMemoryState::reset();
  fz().release_leftovers();
  EXPECT_FALSE(mem_.frozen(notes.pid));
  EXPECT_TRUE(in_own_group(notes));
  EXPECT_EQ(test::read_file(group_procs()), "");
}

TEST_F(FreezerTest, UnreadableOrLowOomFreezesNothing) {
  // Entries for pids that do not exist: nothing valid, nothing frozen, nothing queued.
  test::make_dirs(mem_.uid_dir(kWechat) + "/pid_99999999");
  EXPECT_FALSE(fz().freeze_check(kWechat, false, pt::proc_dir(), nullptr, 0));
  EXPECT_EQ(fz().ms_until_next_check(), -1);
  // A visible process: not frozen, but checked again shortly.
  TestProcess notes = mem_.start(kNotes, 200, "com.example.notes");
  EXPECT_FALSE(fz().freeze_check(kNotes, false, pt::proc_dir(), nullptr, 0));
  EXPECT_GT(fz().ms_until_next_check(), 0);
  EXPECT_FALSE(mem_.frozen(notes.pid));
  // The queue drops a check whose first request is older than 8 s without running it.
  fz().cancel_check(kNotes);
  set_oom(notes, 900);
  fz().schedule_check(kNotes, 0, mono_ns() - 9000000000LL);
  EXPECT_EQ(fz().ms_until_next_check(), 0);
  fz().run_due_checks();
  EXPECT_EQ(fz().ms_until_next_check(), -1);
  EXPECT_FALSE(mem_.frozen(notes.pid));
  fz().schedule_check(kNotes, 0, mono_ns() - 7000000000LL);
  fz().run_due_checks();
  EXPECT_TRUE(mem_.frozen(notes.pid));
}

TEST_F(FreezerTest, ForegroundAndTopAppProcessesAreNeverFrozen) {
  TestProcess notes = mem_.start(kNotes, 900, "com.example.notes");
  TestProcess wechat = mem_.start(kWechat, 900, "com.tencent.mm");
  g_foreground_uid.store(kNotes);
  mem_.set_top_app({wechat.pid});  // visible although ranked low, e.g. a split screen
  EXPECT_EQ(fz().sweep(pt::proc_dir()), 0);
  int pids[] = {wechat.pid};
  EXPECT_FALSE(fz().freeze_pids(kWechat, pids, 1, nullptr));
  EXPECT_FALSE(fz().freeze_check(kNotes, true, pt::proc_dir(), nullptr, 0));
  EXPECT_FALSE(mem_.frozen(notes.pid));
  EXPECT_FALSE(mem_.frozen(wechat.pid));
  g_freeze_mode.store(false);
  mem_.set_top_app({});
  g_foreground_uid.store(0);
  EXPECT_FALSE(fz().freeze_check(kWechat, true, pt::proc_dir(), nullptr, 0));  // not in freeze mode
}

TEST_F(FreezerTest, ForegroundCallbackThawsAtOnce) {
  test::FakeListener fake;
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(foreground::register_importance_listener());
  TestProcess notes = mem_.start(kNotes, 900, "com.example.notes");
  TestProcess wechat = mem_.start(kWechat, 900, "com.tencent.mm");
  ASSERT_EQ(fz().sweep(pt::proc_dir()), 2);
  ASSERT_TRUE(fake.deliver(kNotes, 100));  // on the platform's thread, before any top-app write
  EXPECT_FALSE(mem_.frozen(notes.pid));
  EXPECT_TRUE(in_own_group(notes));
  EXPECT_FALSE(fz().is_frozen(kNotes));
  EXPECT_TRUE(mem_.frozen(wechat.pid));
  foreground::unregister_importance_listener();
}

// The platform's callback thread thaws and queues while the memory thread freezes, revalidates
// and sweeps. Afterwards the tables and the kernel agree, and a full thaw leaves nothing frozen.
TEST_F(FreezerTest, ConcurrentCallbacksKeepTablesAndKernelInStep) {
  test::FakeListener fake;
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(foreground::register_importance_listener());
  std::vector<TestProcess> apps;
  for (int i = 0; i < 4; ++i) apps.push_back(mem_.start(10300 + i, 900, "com.example.app" + std::to_string(i)));
  ASSERT_EQ(fz().sweep(pt::proc_dir()), 4);

  std::atomic<bool> done{false};
  std::thread memory([&] {
    int proc = pt::open_dir("/proc");
    while (!done.load()) {
      fz().run_pending_check(proc);
      fz().revalidate(proc, nullptr, 0);
      fz().sweep(proc);
      fz().on_uid_dir_events();
    }
    close(proc);
  });
  for (int round = 0; round < 100; ++round) {
    int uid = 10300 + round % 4;
    fake.deliver(uid, round % 3 == 0 ? 100 : 300);
    fake.deliver(uid, 200);
  }
  done.store(true);
  memory.join();
  foreground::unregister_importance_listener();

  for (const TestProcess& p : apps) {
    int recorded[8];
    bool tracked = fz().frozen_pids_of_uid(p.uid, recorded, 8) > 0;
    EXPECT_EQ(mem_.frozen(p.pid), tracked) << p.name;
    if (mem_.frozen(p.pid)) {
      EXPECT_TRUE(fz().is_frozen(p.uid)) << p.name;
    }
  }
  fz().thaw_all();
  for (const TestProcess& p : apps) EXPECT_FALSE(mem_.frozen(p.pid)) << p.name;
  EXPECT_EQ(test::read_file(group_procs()), "");
}

TEST(FreezerDiscovery, WithoutAFreezerRootNothingIsWritten) {
  test::SimDevice dev;
  test::FreshMemoryState state;
  g_freeze_mode.store(true);
  Freezer& fz = Freezer::instance();
  EXPECT_FALSE(fz.discover());
  EXPECT_EQ(fz.kind(), Freezer::kNone);
  int pids[] = {getpid()};
  EXPECT_FALSE(fz.freeze_pids(kNotes, pids, 1, nullptr));
  fz.thaw_all();
  fz.release_leftovers();
  EXPECT_FALSE(test::exists(dev.host("/sys/fs/cgroup")));
  EXPECT_FALSE(test::exists(dev.host("/dev/freezer")));
  EXPECT_FALSE(test::exists(dev.host("/dev/cg2_bpf")));
}

// A freezer root laid out as plain files: the pid file of the group either takes writes (a
// regular file) or refuses them (a directory in its place, as a write that fails).
class FakeFreezerRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root to give stand-in processes app owners";
    test::make_dirs(dev_.host("/sys/fs/cgroup/apps/uid_10123/pid_4242"));
    test::write_file(dev_.host("/sys/fs/cgroup/apps/uid_10123/cgroup.procs"), "");
    group_ = dev_.host("/sys/fs/cgroup/") + std::string(paths::kFreezerGroupName);
    test::make_dirs(group_);
    test::write_file(group_ + "/cgroup.freeze", "");
    proc_.add(4242, kNotes, "900");
    g_freeze_mode.store(true);
  }
  test::SimDevice dev_;
  test::FreshMemoryState state_;
  test::FakeProc proc_;
  std::string group_;
  foreground::TopAppPids none_;
};

TEST_F(FakeFreezerRoot, RefusedWritesFreezeNothing) {
  test::make_dirs(group_ + "/cgroup.procs");
  Freezer& fz = Freezer::instance();
  EXPECT_TRUE(fz.discover());
  EXPECT_FALSE(fz.freeze_check(kNotes, true, proc_.fd(), &none_, 0));
  EXPECT_FALSE(fz.is_frozen(kNotes));
  int pids[4];
  EXPECT_EQ(fz.frozen_pids(pids, 4), 0u);
}

TEST_F(FakeFreezerRoot, FrozenPidsGoBackToTheirUidGroup) {
  test::write_file(group_ + "/cgroup.procs", "");
  Freezer& fz = Freezer::instance();
  ASSERT_TRUE(fz.freeze_check(kNotes, true, proc_.fd(), &none_, 0));
  EXPECT_EQ(test::read_file(group_ + "/cgroup.freeze"), "1\n");  // the group stays frozen
  EXPECT_EQ(test::read_file(group_ + "/cgroup.procs"), "4242\n");
  EXPECT_TRUE(fz.is_frozen(kNotes));
  test::write_file(dev_.host("/sys/fs/cgroup/apps/uid_10123/cgroup.freeze"), "");
  fz.thaw_uid(kNotes, 0, proc_.fd());
  EXPECT_FALSE(fz.is_frozen(kNotes));
  EXPECT_EQ(test::read_file(dev_.host("/sys/fs/cgroup/apps/uid_10123/cgroup.procs")), "4242\n");
  EXPECT_EQ(test::read_file(dev_.host("/sys/fs/cgroup/apps/uid_10123/cgroup.freeze")), "0\n");
}

TEST_F(FakeFreezerRoot, FullTablesKeepThePidsRecordedAndThawable) {
  test::write_file(group_ + "/cgroup.procs", "");
  Freezer& fz = Freezer::instance();
  // 64 frozen apps fill the uid table; the 65th is moved but gets no entry.
  for (int i = 0; i <= 64; ++i) {
    int uid = 10400 + i, pid = 5000 + i;
    proc_.add(pid, uid, "900");
    ASSERT_TRUE(fz.freeze_pids(uid, &pid, 1, &none_)) << uid;
  }
  EXPECT_TRUE(fz.is_frozen(10400 + 63));
  EXPECT_FALSE(fz.is_frozen(10400 + 64));
  int pids[Freezer::kPidCap];
  ASSERT_EQ(fz.frozen_pids_of_uid(10400 + 64, pids, 4), 1u);
  test::make_dirs(dev_.host("/sys/fs/cgroup/apps/uid_10464"));
  test::write_file(dev_.host("/sys/fs/cgroup/apps/uid_10464/cgroup.procs"), "");
  fz.thaw_uid(10400 + 64, 0, proc_.fd());
  EXPECT_EQ(test::read_file(dev_.host("/sys/fs/cgroup/apps/uid_10464/cgroup.procs")), "5064\n");
  EXPECT_EQ(fz.frozen_pids_of_uid(10400 + 64, pids, 4), 0u);

  // 257 pids of one app: the first entry gives way to the last one, the new pid goes last.
  fz.reset_for_test();
  std::vector<int> many;
  for (int i = 0; i < 257; ++i) many.push_back(6000 + i);
  ASSERT_TRUE(fz.freeze_pids(kNotes, many.data(), many.size(), &none_));
  size_t n = fz.frozen_pids(pids, Freezer::kPidCap);
  ASSERT_EQ(n, Freezer::kPidCap);
  EXPECT_EQ(pids[0], 6255);
  EXPECT_EQ(pids[1], 6001);
  EXPECT_EQ(pids[255], 6256);
}

TEST(FreezerDiscovery, LegacyFreezerControllerIsTheSecondChoice) {
  test::SimDevice dev;
  test::FreshMemoryState state;
  std::string group = dev.host("/dev/freezer/") + std::string(paths::kFreezerGroupName);
  test::make_dirs(group);
  test::write_file(group + "/cgroup.procs", "");
  test::write_file(group + "/freezer.state", "");
  Freezer& fz = Freezer::instance();
  ASSERT_TRUE(fz.discover());
  EXPECT_EQ(fz.kind(), Freezer::kLegacy);
  EXPECT_EQ(fz.group_dir(), "/dev/freezer/" + std::string(paths::kFreezerGroupName));
  EXPECT_EQ(test::read_file(group + "/freezer.state"), "FROZEN\n");
}

TEST(FreezerQueue, KeepsEightNewestAndUpdatesTheDueTime) {
  test::FreshMemoryState state;
  Freezer& fz = Freezer::instance();
  for (int i = 0; i < 10; ++i) fz.schedule_check(kNotes + i, 60000 + i);
  fz.schedule_check(9999, 0);    // not managed
  fz.schedule_check(110123, 0);  // secondary user
  EXPECT_GT(fz.ms_until_next_check(), 59000);
  fz.schedule_check(kNotes + 5, 0);
  EXPECT_EQ(fz.ms_until_next_check(), 0);
  fz.cancel_check(kNotes + 5);
  EXPECT_GT(fz.ms_until_next_check(), 59000);
  for (int i = 2; i < 10; ++i) fz.cancel_check(kNotes + i);
  EXPECT_EQ(fz.ms_until_next_check(), -1);  // the two oldest had been dropped
}

}  // namespace
}  // namespace tidyd
