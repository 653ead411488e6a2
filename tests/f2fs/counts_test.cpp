// The F2FS lines of the control protocol and the status report.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/settings.h"
#include "f2fs/f2fs_counts.h"
#include "f2fs/f2fs_fixture.h"

namespace tidyd::test {
namespace {

TEST(F2fsCounts, ReplyFollowsTheDataPartition) {
  struct Case {
    std::vector<std::string> options;
    const char* reply;
  } cases[] = {
      {{"--f2fs"}, "F2FS_DIRTY_BLOCKS 4096\nF2FS_DIRTY_SEGMENTS 512\n"},
      // An F2FS node that is not /data's (ext4 there) is no figure of it.
      {{"--f2fs", "--data-fs=ext4"}, "F2FS_DIRTY_BLOCKS 0\nF2FS_DIRTY_SEGMENTS 0\n"},
      {{"--data-fs=f2fs"}, "F2FS_DIRTY_BLOCKS 0\nF2FS_DIRTY_SEGMENTS 0\n"},
  };
  for (const Case& c : cases) {
    SimDevice dev(c.options);
    LiveMounts live(dev);
    f2fs_device().clear();
    EXPECT_EQ(f2fs_counts_reply(), c.reply);
  }
  f2fs_device().clear();
}

TEST(F2fsCounts, FollowsTheBoundNodeAndRediscoversWhenItFails) {
  SimDevice dev({"--f2fs"});
  LiveMounts live(dev);
  f2fs_device().clear();
  EXPECT_EQ(f2fs_counts().blocks, 4096u);
  overwrite(dev.host("/sys/fs/f2fs/dm-5/unusable"), "17\n");
  EXPECT_EQ(f2fs_counts().blocks, 17u);
  // The node went away (and with it /data's F2FS): nothing left to report, not even the
  // /metadata node's figures.
  ASSERT_EQ(sh("rm -rf '" + dev.host("/sys/fs/f2fs/dm-5") + "'"), 0);
  EXPECT_EQ(f2fs_counts().blocks, 0u);
  EXPECT_FALSE(f2fs_device().node().bound);
}

TEST(F2fsCounts, ReportLinesOnlyWhileTheTaskIsOn) {
  SimDevice dev({"--f2fs"});
  f2fs_device().clear();
  EXPECT_EQ(f2fs_report_lines(), "");  // the fresh settings have "清理脏块=0"
  ASSERT_TRUE(config_set(paths::kMainSettings, "清理脏块", "开启"));
  EXPECT_EQ(f2fs_report_lines(), "F2FS_DIRTY_BLOCKS 4096\nF2FS_DIRTY_SEGMENTS 512\n");
  f2fs_device().clear();
}

}  // namespace
}  // namespace tidyd::test
