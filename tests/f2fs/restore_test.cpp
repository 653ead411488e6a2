// The way back after a cleaning run: /data's own options, a run killed midway, and the trim.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/paths.h"
#include "f2fs/data_partition.h"
#include "f2fs/f2fs_saved_run.h"
#include "f2fs/f2fs_session.h"
#include "f2fs/f2fs_task.h"
#include "f2fs/task_bench.h"
#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// ahead of the first bench; inside a helper it would leave only the helper.
#define REQUIRE_ROOT()          \
  if (!own_mount_namespace()) \
  GTEST_SKIP() << "needs root and a mount namespace of the test's own: the kernel calls must meet a tmpfs of the test's own at DIR/data"

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The /data line of a mountinfo text.
std::string data_line(const std::string& mountinfo) {
  // The search runs from the end, so with two mounts on /data the later one counts. The spaces
  // keep a mount point such as /data/adb from matching.
  size_t at = mountinfo.rfind(" /data ");
  if (at == std::string::npos) return {};
  size_t start = mountinfo.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return mountinfo.substr(start, mountinfo.find('\n', at) - start);
}

// Has background_gc=sync and nodiscard where the test expects background_gc=on and discard during
// the run, so both must be switched and switched back.
const char* const kQuietOptions =
    "rw,lazytime,seclabel,background_gc=sync,nogc_merge,nodiscard,user_xattr,inline_data,mode=adaptive,"
    "fsync_mode=nobarrier";

class F2fsRestore : public ::testing::Test {
 protected:
  void SetUp() override { f2fs_set_wait_limit_for_test(60000000000LL); }
  void TearDown() override { f2fs_set_wait_limit_for_test(0); }
};

TEST_F(F2fsRestore, DataGetsBackTheOptionsItHad) {
  REQUIRE_ROOT();
  const char* const options[] = {
      nullptr,  // the phone's usual: background collection on, discards issued
      kQuietOptions,
      "rw,lazytime,seclabel,background_gc=off,discard,inline_data,fsync_mode=posix",
  };
  for (const char* o : options) {
    std::vector<std::string> args{"--f2fs"};
    if (o) args.push_back(std::string("--data-options=") + o);
    TaskBench b(args);
    ASSERT_TRUE(b.ok());
    RecordingKernel k;
    const std::string before = b.mountinfo();
    std::string during;
    // The options are only visible while the run waits, so they are caught at its first urgent
    // tick; by the time the run returns, the old ones are back.
    b.kernel().on_urgent_tick([&](int tick) {
      if (tick == 1) during = data_line(b.mountinfo());
    });
    EXPECT_EQ(run_f2fs_task(), 0) << o;
    // The hook writes to a local string that is destroyed before the bench, so it is taken out
    // first.
    b.kernel().on_urgent_tick(nullptr);
    EXPECT_TRUE(has(during, " rw,nosuid,nodev,noatime ")) << during;  // its own flags kept meanwhile
    EXPECT_TRUE(has(during, ",background_gc=on,")) << during;
    EXPECT_TRUE(has(during, ",discard,")) << during;
    EXPECT_EQ(b.mountinfo(), before) << (o ? o : "default");
  }
}

// The stand-in kernel shows the modes by name a moment after a daemon of its own wrote a number.
void wait_for_names(TaskBench& b) {
  // Gives up quietly after 200 rounds of 5 ms, about a second; the caller's own check then reports
  // the text.
  for (int i = 0; i < 200 && !read_file(b.node() + "/gc_urgent").starts_with("GC_"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(F2fsRestore, AKilledDaemonsRunIsPutBackBeforeAnythingElse) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    bool next_run;  // false: the daemon's next start puts it back
  } cases[] = {{"at the next start", false}, {"by the next run, before its own snapshot", true}};
  for (const Case& c : cases) {
    TaskBench b({"--f2fs", std::string("--data-options=") + kQuietOptions});
    ASSERT_TRUE(b.ok());
    // With the kernel stalled the thresholds stay out of reach, so the kill finds the run still in
    // its wait.
    b.kernel().stall(true);
    const auto before = tunable_texts(b.node());
    const std::string mounts_before = b.mountinfo();
    {
      DaemonProcess d(b.dev());
      ASSERT_TRUE(d.start()) << c.what;
      ASSERT_EQ(d.client("RUN f2fs\n").out, "QUEUED\n");
      // Waits up to 10 s for the first tick. A kill before it could find nothing changed yet, and
      // so nothing to put back.
      for (int i = 0; i < 1000 && b.kernel().urgent_ticks() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GT(b.kernel().urgent_ticks(), 0) << c.what << ": the run never reached its wait";
      EXPECT_EQ(d.stop(SIGKILL), -SIGKILL) << c.what;
    }
    wait_for_names(b);
    // These three checks prove that the kill left the run's values, mount options and snapshot
    // file behind; without them the comparisons at the end could pass on a run that changed
    // nothing.
    ASSERT_EQ(read_file(b.node() + "/gc_urgent"), "GC_URGENT_HIGH\n") << c.what;
    ASSERT_NE(b.mountinfo(), mounts_before) << c.what;
    ASSERT_TRUE(exists(b.dev().host(paths::kF2fsSnapshotFile))) << c.what;

    if (c.next_run) {
      RecordingKernel k;
      b.kernel().stall(false);
      // Had this run taken its snapshot before the restore, it would have saved the killed run's
      // values as the originals, and the comparison at the end would fail.
      EXPECT_EQ(run_f2fs_task(), 0) << c.what;
    } else {
      DaemonProcess again(b.dev());
      ASSERT_TRUE(again.start()) << c.what;
      // The start-up restore is taken as done once the snapshot file is gone, with up to 5 s
      // allowed.
      for (int i = 0; i < 500 && exists(b.dev().host(paths::kF2fsSnapshotFile)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(again.stop(SIGTERM), 0);
      EXPECT_TRUE(has(b.main_log(), "✅F2FS: 上次清理中断，已恢复原参数")) << b.main_log();
    }
    wait_for_names(b);
    EXPECT_EQ(tunable_texts(b.node()), before) << c.what;
    EXPECT_EQ(b.mountinfo(), mounts_before) << c.what;
    EXPECT_FALSE(exists(b.dev().host(paths::kF2fsSnapshotFile))) << c.what;
    EXPECT_FALSE(restore_persisted_run()) << c.what;  // nothing left
  }
}

// The trim on a stock phone: FITRIM, else the programs the device has, vold last.
TEST(F2fsTrim, FitrimFirstThenTheProgramsTheDeviceHas) {
  struct Case {
    const char* what;
    int fitrim;  // errno of FITRIM, 0: it works
    bool fstrim_program;
    std::vector<std::vector<std::string>> calls;
  } cases[] = {
      {"FITRIM works", 0, true, {}},
      {"no FITRIM, an fstrim program", EOPNOTSUPP, true, {{"fstrim", "-v", "/data"}}},
      {"no FITRIM, no fstrim (a stock phone)", EOPNOTSUPP, false, {{"sm", "fstrim"}}},
  };
  for (const Case& c : cases) {
    SimDevice dev(c.fstrim_program ? std::vector<std::string>{"--fstrim"} : std::vector<std::string>{});
    RecordingKernel k;  // the test's trim never reaches the host's disk
    k.script_trim(c.fitrim);
    EXPECT_TRUE(trim_data()) << c.what;
    EXPECT_EQ(k.trims(), 1) << c.what;
    // In the first case the list is empty although an fstrim program exists: a working FITRIM
    // starts no program.
    EXPECT_EQ(dev.journal_calls(), c.calls) << c.what;
  }
}

}  // namespace
}  // namespace tidyd::test
