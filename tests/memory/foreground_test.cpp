// Foreground selection, the importance listener through the fake platform library, and the
// top-app watch.
#include "memory/foreground_tracker.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include "core/fd.h"
#include "core/fileio.h"
#include "memory/freezer.h"
#include "memory/memory_fixture.h"
#include "memory/platform_library.h"
#include "memory/protected_uids.h"

namespace tidyd {
namespace {

using test::FakeListener;
using test::FakeProc;

std::atomic<int> g_memory_wakes{0};
std::atomic<int> g_warmup_wakes{0};

class Foreground : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root to give stand-in processes app owners";
    ASSERT_TRUE(fake_.ok()) << "fake listener library missing from " << TIDYD_FAKE_LIB_DIR;
    ASSERT_TRUE(foreground::register_importance_listener());
    protected_uids::refresh_now();
    g_memory_wakes = 0;
    g_warmup_wakes = 0;
    set_foreground_hooks({[] { ++g_memory_wakes; }, [] { ++g_warmup_wakes; }, nullptr});
  }
  int select(std::initializer_list<int> pids) {
    std::vector<int> v(pids);
    sel_ = foreground::select_foreground(v.data(), v.size(), proc_.fd());
    return sel_.uid;
  }

  test::SimDevice dev_{{"--memory"}};
  test::FreshMemoryState state_;
  FakeListener fake_;
  FakeProc proc_;
  foreground::Selection sel_;
};

TEST_F(Foreground, SelectionPrefersImportanceThenLowerOom) {
  proc_.add(100, 1000, "-900");   // system server
  proc_.add(101, 10101, "0");     // the keyboard
  proc_.add(102, 10123, "0");
  proc_.add(103, 10201, "-50");
  proc_.add(104, 10201, "0");
  proc_.add(105, 10202, "300");   // ranked as background: never the foreground
  proc_.add(106, 10203, "0");
  proc_.add(108, 10204, "garbage");  // unreadable rank: never the foreground
  proc_.add(107, 110123, "0");    // another user's app
  fake_.set(10123, 100);
  fake_.set(10201, 100);
  fake_.set(10202, 100);
  fake_.set(10203, 125);
  EXPECT_EQ(select({100, 101}), 0);
  EXPECT_EQ(select({100, 101, 102, 104}), 10123);  // equal importance, equal oom: the first
  EXPECT_EQ(select({102, 104, 103}), 10201);       // equal importance, lower oom
  EXPECT_EQ(sel_.pid, 103);
  ASSERT_EQ(sel_.candidate_count, 2u);
  EXPECT_EQ(sel_.candidates[1].uid, 10201);
  EXPECT_EQ(sel_.candidates[1].pid, 104);  // the largest pid of the uid
  EXPECT_EQ(select({105, 107}), 0);
  fake_.set(10123, 200);
  EXPECT_EQ(select({102, 106}), 10203);  // importance first
  EXPECT_EQ(select({108}), 0);
  fake_.set(10123, 0);                   // "no answer" counts as unknown
  EXPECT_EQ(select({102}), 10123);
}

TEST_F(Foreground, ImportanceCallbacksFromAPlatformThread) {
  EXPECT_EQ(fake_.cutpoint(), 200);
  EXPECT_EQ(fake_.cookie(), &g_warmup_target_uid);
  // Callbacks arrive on the binder library's thread pool, which registration started.
  platform_library::Library binder = platform_library::open("libbinder_ndk.so");
  auto pools = binder.function<int (*)()>("tidyd_fake_binder_thread_pools");
  ASSERT_NE(pools, nullptr);
  EXPECT_GE(pools(), 1);
  Freezer& fz = Freezer::instance();
  g_freeze_mode.store(true);
  g_warmup_on.store(true);

  ASSERT_TRUE(fake_.deliver(99123, 100));  // isolated: ignored
  EXPECT_EQ(g_foreground_uid.load(), 0);
  ASSERT_TRUE(fake_.deliver(10123, 200));  // visible: checked in 500 ms
  EXPECT_GT(fz.ms_until_next_check(), 0);
  EXPECT_EQ(fz.pending_check.load(), 0);
  ASSERT_TRUE(fake_.deliver(10201, 201));  // not visible: the pending slot
  EXPECT_EQ(fz.pending_check.load(), 10201);
  ASSERT_TRUE(fake_.deliver(10202, 300));  // displaces 10201, which is checked at once
  EXPECT_EQ(fz.pending_check.load(), 10202);
  EXPECT_EQ(fz.ms_until_next_check(), 0);
  EXPECT_EQ(g_memory_wakes.load(), 3);

  ASSERT_TRUE(fake_.deliver(10123, 100));
  EXPECT_EQ(g_foreground_uid.load(), 10123);
  EXPECT_EQ(g_warmup_target_uid.load(), 10123);
  EXPECT_EQ(g_warmup_wakes.load(), 1);
  ASSERT_TRUE(fake_.deliver(10150, 100));  // the user switches: the old foreground is checked
  EXPECT_EQ(g_foreground_uid.load(), 10150);
  EXPECT_EQ(fz.pending_check.load(), 10123);
  EXPECT_EQ(g_warmup_wakes.load(), 2);

  g_freeze_mode.store(false);
  fz.pending_check.store(0);
  ASSERT_TRUE(fake_.deliver(10201, 400));  // outside freeze mode nothing is queued
  EXPECT_EQ(fz.pending_check.load(), 0);
  foreground::unregister_importance_listener();
  EXPECT_FALSE(fake_.deliver(10201, 100));
}

TEST(ImportanceListener, MissingLibraryLeavesItUnregistered) {
  test::FreshMemoryState state;
  test::TempDir empty;
  platform_library::set_search_dir(empty.path());
  EXPECT_FALSE(foreground::register_importance_listener());
  EXPECT_FALSE(foreground::importance_listener_registered());
  EXPECT_EQ(foreground::uid_importance(10123), 100000);
  platform_library::set_search_dir("");
}

TEST(TopAppWatch, WritingTheListWakesTheEpollSet) {
  test::SimDevice dev;
  test::FreshMemoryState state;
  Fd ep(epoll_create1(EPOLL_CLOEXEC));
  int fd = foreground::watch_top_app(ep.get());
  ASSERT_GE(fd, 0);
  test::write_file(dev.host("/dev/cpuset/top-app/cgroup.procs"), "123\n");
  epoll_event ev;
  ASSERT_EQ(epoll_wait(ep.get(), &ev, 1, 5000), 1);
  EXPECT_EQ(ev.data.fd, fd);
  foreground::drain_top_app_watch();
  EXPECT_EQ(epoll_wait(ep.get(), &ev, 1, 0), 0);
  int pids[4];
  EXPECT_EQ(foreground::read_top_app_pids(pids, 4), 1u);
  EXPECT_TRUE(foreground::is_top_app_pid(123, mono_ns()));
  EXPECT_FALSE(foreground::is_top_app_pid(1, mono_ns()));
  foreground::unwatch_top_app();
  EXPECT_EQ(foreground::top_app_watch_fd(), -1);
}

}  // namespace
}  // namespace tidyd
