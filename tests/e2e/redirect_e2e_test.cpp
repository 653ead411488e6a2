// The redirect monitor follows its switch: an uploaded rules file starts it, the switch off stops it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// Polls every 50 ms, with a last look once the time is up. The test uses it to see a matching file
// moved while the monitor runs, then switches the monitor off and checks that a new match stays
// put.
bool wait_exists(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (exists(path)) return true;
    usleep(50000);
  }
  return exists(path);
}

TEST(RedirectDaemon, UploadedRulesStartTheMonitorAndTheSwitchStopsIt) {
  SimDevice dev;
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  make_dirs(dev.host("/data/media/0/Download/Incoming"));
  std::string rules = "开关=1\n/sdcard/Download/Incoming+*.apk+/sdcard/Apks\n";
  EXPECT_EQ(d.client("UPLOAD redirect.conf " + std::to_string(rules.size()) + "\n" + rules).out, "UPDATED\n");
  std::string log = dev.host("/data/adb/tidyd/feature.log");
  // Waits up to 5 s for the monitor to log its start, so that the files below are created while it
  // is watching.
  for (int i = 0; i < 100 && read_file(log).find("重定向✅") == std::string::npos; ++i) usleep(50000);
  write_file(dev.host("/data/media/0/Download/Incoming/app.apk"), "apk");
  write_file(dev.host("/data/media/0/Download/Incoming/note.txt"), "txt");
  EXPECT_TRUE(wait_exists(dev.host("/data/media/0/Apks/app.apk"), 5000));
  // Does not match *.apk, so it must stay.
  EXPECT_TRUE(exists(dev.host("/data/media/0/Download/Incoming/note.txt")));

  EXPECT_EQ(d.client("SECTION_SET redirect 开关 0\n").out, "UPDATED\n");
  // Gives the monitor time to stop before the next matching file appears.
  usleep(500000);
  write_file(dev.host("/data/media/0/Download/Incoming/late.apk"), "apk");
  usleep(1800000);
  EXPECT_TRUE(exists(dev.host("/data/media/0/Download/Incoming/late.apk"))) << "the monitor is off";
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace tidyd::test
