// Client mode's reading of its own input: how long it waits for the daemon.
#include "core/client.h"

#include <gtest/gtest.h>

#include "core/command_runner.h"

namespace tidyd {
namespace {

TEST(Client, WaitsForAnInstallAsLongAsTheInstallerMayRun) {
  struct Case {
    const char* input;
    bool install;
  } cases[] = {
      {"PING\n", false},
      {"APPLY /data/local/tmp/m.zip\n", true},
      {"PING\n  APPLY_CHECKED /sdcard/m.zip\r\n", true},
      {"APPLY_CHECKED /x", true},
      {"APPLYX /x\nREAD_FILE APPLY\n", false},
  };
  for (const Case& c : cases) {
    const int ms = client_reply_wait_ms(c.input);
    if (c.install) {
      EXPECT_GT(ms, kInstallLimitMs) << c.input;
    } else {
      EXPECT_LT(ms, kInstallLimitMs) << c.input;
    }
  }
}

}  // namespace
}  // namespace tidyd
