// Services start only once the system reports boot completion and shared storage is there.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// Reads the whole journal anew on each call, so a greeting is found however long ago it was
// written.
bool greeted(const SimDevice& dev) {
  for (const std::string& line : dev.journal())
    if (line.find("Ciallo(∠・ω)⌒☆~") != std::string::npos) return true;
  return false;
}

// Polls every 50 ms, so 5000 ms gives 100 looks, and looks once more after the last sleep.
bool wait_greeting(const SimDevice& dev, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (greeted(dev)) return true;
    usleep(50000);
  }
  return greeted(dev);
}

TEST(BootWait, GreetingFollowsBootCompletionThenStorage) {
  SimDevice dev({"--booting", "--no-storage"});
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.client("PING\n").out, "PONG\n");  // the control socket serves while booting
  usleep(600000);
  EXPECT_FALSE(greeted(dev));
  // Written under another name and then renamed, which is atomic within a directory: the daemon
  // sees either no property or the complete "1", never an empty file.
  write_file(dev.host("/dev/__properties__/tidyd/sys.boot_completed.tmp"), "1");
  ASSERT_EQ(rename(dev.host("/dev/__properties__/tidyd/sys.boot_completed.tmp").c_str(),
                   dev.host("/dev/__properties__/tidyd/sys.boot_completed").c_str()),
            0);
  // Absence can only be shown by waiting a while.
  usleep(600000);
  EXPECT_FALSE(greeted(dev)) << "storage is not there yet";
  make_dirs(dev.host("/data/media/0/Android"));
  EXPECT_TRUE(wait_greeting(dev, 5000));
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace tidyd::test
