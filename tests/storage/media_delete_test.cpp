#include <gtest/gtest.h>

#include "core/paths.h"
#include "storage/clean_fixture.h"
#include "storage/media_delete.h"
#include "storage/recycle_bin.h"
#include "storage/recycle_fixture.h"

namespace tidyd {
namespace {

using test::CleanRoot;

TEST(MediaDelete, RemovesOnlyWhatTheListNamesInsideSharedStorage) {
  CleanRoot root;
  root.lay_out({"~/DCIM/a.jpg", "~/DCIM/b.jpg", "~/Movies/c.mp4", "~/Old/x", "~/Old/y", "~/keep.jpg",
                "/data/data/app/db", "/data/adb/tidyd/stats", "~/Out -> /data/data/app",
                "~/out.jpg -> /data/data/app/db"});
  MediaDeleteCount c = delete_listed(
      "/storage/emulated/0/DCIM/a.jpg \t\r\n"  // blanks and CRLF at the end are ignored
      "/sdcard/DCIM/b.jpg\n"
      "\n"
      "/data/media/0/Movies/c.mp4\r\n"
      "/sdcard/Old\n"                          // a folder goes as a tree
      "/sdcard/missing.jpg\n"                  // skipped, neither removed nor refused
      "/sdcard/out.jpg\n"                      // the link goes, not what it points to
      "/sdcard/Out/db\n"                       // through a link out of storage: not found
      // Refused: outside storage, storage roots, climbing out, relative, the root.
      "/data/data/app\n/data/data\n/\n/sdcard\n/storage/emulated/0\n/storage/emulated\n"
      "/sdcard/DCIM/../../../data/adb/tidyd/stats\n/data/adb/tidyd/stats\nkeep.jpg\n/proc/1/root\n");
  EXPECT_EQ(c.removed, 5);
  EXPECT_EQ(c.refused, 10);
  for (const char* gone : {"~/DCIM/a.jpg", "~/DCIM/b.jpg", "~/Movies/c.mp4", "~/Old", "~/out.jpg"})
    EXPECT_FALSE(root.has(gone)) << gone;
  for (const char* kept : {"~/keep.jpg", "~/DCIM", "/data/data/app/db", "/data/adb/tidyd/stats", "~/Out"})
    EXPECT_TRUE(root.has(kept)) << kept;
}

TEST(MediaDelete, TheTaskUsesTheRecycleBinWhenItIsOn) {
  test::RecycleRoot root;
  root.file("/data/media/0/DCIM/a.jpg", "photo");
  test::write_file(root.host(paths::kMediaDelFile), "/sdcard/DCIM/a.jpg\n/data/data\n");
  EXPECT_EQ(run_media_delete(), 0);
  EXPECT_FALSE(test::exists(root.host("/data/media/0/DCIM/a.jpg")));
  auto rows = root.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, "/proc/1/root/data/media/0/DCIM/a.jpg");
  std::string log = test::read_file(root.host(paths::kMainLog));
  EXPECT_NE(log.find("已拒绝 1 个"), std::string::npos) << log;
}

}  // namespace
}  // namespace tidyd
