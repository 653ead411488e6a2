/*
 * Sets environment variables, reloads the path settings from them, and checks how device paths,
 * the TCP port and the abstract socket name come out.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/paths.h"

namespace tidyd {

TEST(DevicePaths, MappingUnderSimulatedRoot) {
  // The trailing slash checks that joining does not double it: /data/adb/tidyd/log.md becomes
  // /tmp/dev1/data/adb/tidyd/log.md.
  setenv("TIDYD_ROOT", "/tmp/dev1/", 1);
  paths::reload_from_env();
  struct Case {
    const char* device;
    const char* host;
  } cases[] = {
      {"/data/adb/tidyd/log.md", "/tmp/dev1/data/adb/tidyd/log.md"},
      {"/proc/1/root/data/media/0", "/tmp/dev1/data/media/0"},
      {"/proc/1/root", "/tmp/dev1"},
      {"/proc/1/rootx", "/tmp/dev1/proc/1/rootx"},
      {"/proc/self/stat", "/tmp/dev1/proc/self/stat"},
      {"relative/x", "relative/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::host(c.device), c.host) << c.device;
  EXPECT_EQ(paths::host_search_path("/system/bin:/vendor/bin"), "/tmp/dev1/system/bin:/tmp/dev1/vendor/bin");
  // The environment outlives the test, so it is cleared and reloaded; otherwise later tests in
  // this process would still map under /tmp/dev1.
  unsetenv("TIDYD_ROOT");
  paths::reload_from_env();
  EXPECT_EQ(paths::host("/data/x"), "/data/x");
  EXPECT_EQ(paths::host("/proc/1/root/data"), "/proc/1/root/data");
}

TEST(DevicePaths, PortAndSocketOverrides) {
  setenv("TIDYD_TCP_PORT", "31000", 1);
  setenv("TIDYD_SOCKET", "tidyd-t1", 1);
  paths::reload_from_env();
  EXPECT_EQ(paths::tcp_port(), 31000);
  EXPECT_EQ(paths::abstract_name(), "tidyd-t1");
  // A port that is no number falls back to 29999.
  setenv("TIDYD_TCP_PORT", "junk", 1);
  unsetenv("TIDYD_SOCKET");
  paths::reload_from_env();
  EXPECT_EQ(paths::tcp_port(), 29999);
  EXPECT_EQ(paths::abstract_name(), "tidyd");
  unsetenv("TIDYD_TCP_PORT");
  paths::reload_from_env();
}

}  // namespace tidyd
