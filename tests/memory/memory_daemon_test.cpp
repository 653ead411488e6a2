// The memory thread inside the real daemon, driven over the control protocol.
#include <gtest/gtest.h>
#include <signal.h>

#include "memory/memory_policy_fixture.h"
#include "support/daemon_process.h"

namespace tidyd {
namespace {

using test::eventually;

TEST(MemoryDaemon, SectionSetDrivesFreezingAndKillModeThaws) {
  test::MemoryScope scope;
  test::MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  if (!test::exists(test::tidyd_binary())) GTEST_SKIP() << "no daemon binary at " << test::tidyd_binary();
  test::TestProcess a = d.start(10200, 900, "com.example.chat");
  test::TestProcess b = d.start(10201, 950, "com.example.game");
  test::DaemonProcess daemon(d.dev());
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(daemon.client("SECTION_SET suppress 压制方式 冻结\nSECTION_SET suppress 开关 1\n").out, "UPDATED\nUPDATED\n");
  ASSERT_TRUE(eventually([&] { return d.frozen(a.pid) && d.frozen(b.pid); }));
  EXPECT_EQ(daemon.client("SECTION_SET suppress 深度压制 3\n").out, "INVALID_SET\n");
  EXPECT_EQ(daemon.client("SECTION_SET suppress 压制方式 杀死\n").out, "UPDATED\n");
  EXPECT_TRUE(eventually([&] { return !d.frozen(a.pid) && !d.frozen(b.pid); }));

  // Frozen again, then SIGTERM: the daemon leaves nothing frozen behind.
  EXPECT_EQ(daemon.client("SECTION_SET suppress 压制方式 冻结\n").out, "UPDATED\n");
  ASSERT_TRUE(eventually([&] { return d.frozen(a.pid) && d.frozen(b.pid); }));
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_FALSE(d.frozen(a.pid));
  EXPECT_FALSE(d.frozen(b.pid));
}

TEST(MemoryDaemon, AfterSigkillTheNextInstanceTakesItsFrozenAppsBack) {
  test::MemoryScope scope;
  test::MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  if (!test::exists(test::tidyd_binary())) GTEST_SKIP() << "no daemon binary at " << test::tidyd_binary();
  test::TestProcess a = d.start(10200, 900, "com.example.chat");
  test::write_memory_settings(d.dev(), "开关=1\n压制方式=冻结\n", "");
  {
    test::DaemonProcess first(d.dev());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(eventually([&] { return d.frozen(a.pid); }));
    first.stop(SIGKILL);
  }
  EXPECT_TRUE(d.frozen(a.pid)) << "a killed daemon thaws nothing";
  test::write_memory_settings(d.dev(), "开关=0\n", "");
  test::DaemonProcess second(d.dev());
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(eventually([&] { return !d.frozen(a.pid); }));
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tidyd
