// A daemon killed in the middle of a large cleaning run with the recycle bin on: after a restart,
// every entry it moved can be restored.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

size_t count_entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(RecycleCrash, KilledDaemonLeavesEveryMovedEntryRestorable) {
  SimDevice dev;
  const std::string files = dev.host("/data/media/0/Android/data/com.example.notes/files");
  const int kFiles = 30000;
  make_dirs(files);
  // Only the files below belong to this package's junk (the device's empty cache folder would be
  // one more item).
  sh("rm -rf '" + dev.host("/data/media/0/Android/data/com.example.notes/cache") + "'");
  for (int i = 0; i < kFiles; ++i) write_file(files + "/trace" + std::to_string(i) + ".log", "x");
  {
    DaemonProcess d(dev);
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.client("SET 回收站 1\nRUN regular\n").out, "UPDATED\nQUEUED\n");
    // Kill it once some of the files have gone, before the run could finish.
    size_t left = kFiles;
    for (int i = 0; i < 4000 && (left = count_entries(files)) == static_cast<size_t>(kFiles); ++i) usleep(500);
    EXPECT_EQ(d.stop(SIGKILL), -SIGKILL);
    if (left == 0) GTEST_SKIP() << "the run finished before the kill";
  }
  const size_t moved = kFiles - count_entries(files);
  ASSERT_GT(moved, 0u);
  DaemonProcess again(dev);
  ASSERT_TRUE(again.start());
  ClientResult r = again.client("RECYCLE_RESTORE com.example.notes\n");
  EXPECT_EQ(r.out, "OK " + std::to_string(moved) + " 0\n");
  EXPECT_EQ(count_entries(files), static_cast<size_t>(kFiles));
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
}  // namespace tidyd::test
