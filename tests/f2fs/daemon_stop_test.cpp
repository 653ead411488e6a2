// The daemon stopped by SIGTERM while its cleaning run waits on the kernel: the run ends at once
// and puts everything back before the process exits (the shutdown waits for running tasks).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/paths.h"
#include "f2fs/task_bench.h"
#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

TEST(F2fsDaemon, SigtermDuringTheWaitRestoresTheNode) {
  if (!own_mount_namespace())
    GTEST_SKIP() << "needs root and a mount namespace of the test's own: the kernel calls must meet a tmpfs of the test's own at DIR/data";
  TaskBench b;
  ASSERT_TRUE(b.ok());
  b.kernel().stall(true);  // the counts never fall: without the stop the run would last 300 s
  const auto before = tunable_texts(b.node());
  const std::string mounts_before = b.mountinfo();
  DaemonProcess d(b.dev());
  ASSERT_TRUE(d.start());
  ASSERT_EQ(d.client("RUN f2fs\n").out, "QUEUED\n");
  for (int i = 0; i < 1000 && b.kernel().urgent_ticks() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(b.kernel().urgent_ticks(), 0) << "the run never reached its wait";

  EXPECT_EQ(d.stop(SIGTERM), 0);  // within the harness's 15 s, far below the 300 s of the wait
  // The daemon writes plain files: wait for the stand-in kernel to show the modes by name.
  for (int i = 0; i < 200 && read_file(b.node() + "/gc_urgent") != "GC_NORMAL\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tunable_texts(b.node()), before);
  EXPECT_EQ(b.mountinfo(), mounts_before);
  EXPECT_EQ(b.calls("mount").size(), 2u);
  const std::string log = b.main_log();
  EXPECT_NE(log.find(paths::kF2fsStoppedLead), std::string::npos) << log;
  EXPECT_NE(log.find(paths::kShutdownLine), std::string::npos) << log;
}

}  // namespace
}  // namespace tidyd::test
