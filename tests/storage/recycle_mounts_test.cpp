// The bin across file systems and on file systems that refuse to record, with mounts of the
// test's own inside its directory (root only).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/recycle_fixture.h"

namespace tidyd::test {
namespace {

// A mount below the test's directory, detached at the end.
class TestMount {
 public:
  // Mounts at once and keeps only the outcome, so a test has to assert ok() before it relies on
  // the target, which must exist by then. Declared after the RecycleRoot, the mount is gone before
  // the root's temporary directory is cleared.
  TestMount(const std::string& target, const char* fstype, const char* source, unsigned long flags,
            const char* data)
      : target_(target) {
    ok_ = mount(source, target.c_str(), fstype, flags, data) == 0;
  }
  ~TestMount() {
    // A failed mount is left alone, since umount2 could otherwise take down something else at that
    // path. MNT_DETACH works even while files below are still open.
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  bool remount_read_only() {
    // A read-only bind takes two calls, because the kernel ignores MS_RDONLY in the call that
    // makes the bind. MS_REMOUNT with MS_BIND changes the flags of this one mount and leaves the
    // file system under it writable.
    return mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string target_;
  bool ok_ = false;
};

// A macro, not a function: GTEST_SKIP returns from the function it stands in, which has to be the
// test itself.
#define REQUIRE_ROOT() \
  if (!is_root()) GTEST_SKIP() << "needs root to mount a file system of the test's own"

std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(RecycleMounts, CopiesAcrossFileSystemsWithoutFollowingLinks) {
  REQUIRE_ROOT();
  RecycleRoot root;
  const std::string vol = "/storage/ABCD-1234";
  make_dirs(root.host(vol));
  TestMount tmpfs(root.host(vol), "tmpfs", "tmpfs", 0, "size=8m");
  ASSERT_TRUE(tmpfs.ok());
  // Outside the volume: what a link in the removed tree points at.
  root.file("/data/media/0/outside/keep.txt", "keep");
  std::string outside = root.host("/data/media/0/outside");

  std::string big(200000, '\0');
  // The second term breaks the 256-byte period of the first: byte 0 is 0 but byte 4096 is 16, so a
  // 4096-byte block written twice or out of order shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  root.file(vol + "/tree/a.txt", "a");
  root.file(vol + "/tree/sub/big.bin", big);
  symlink(outside.c_str(), root.host(vol + "/tree/sub/out").c_str());
  symlink("../a.txt", root.host(vol + "/tree/sub/rel").c_str());
  chmod(root.host(vol + "/tree/sub").c_str(), 0750);
  root.file(vol + "/file.txt", "file");
  // Owner and mode differ from what a file newly made by root would get, so a copy that forgot
  // either is noticed.
  chown(root.host(vol + "/file.txt").c_str(), 1234, 2345);
  chmod(root.host(vol + "/file.txt").c_str(), 0604);
  symlink(outside.c_str(), root.host(vol + "/top.link").c_str());

  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_TRUE(root.recycle(vol + "/tree", DT_DIR));
  EXPECT_TRUE(root.recycle(vol + "/file.txt", DT_REG));
  EXPECT_TRUE(root.recycle(vol + "/top.link", DT_LNK));
  close_batch(batch);

  EXPECT_TRUE(root.names(vol).empty());
  EXPECT_EQ(read_file(root.host("/data/media/0/outside/keep.txt")), "keep");
  // rows() sorts by origin, which gives file.txt, top.link, tree in that order; the indexes below
  // depend on it.
  std::vector<BinRow> rows = root.rows();
  ASSERT_EQ(rows.size(), 3u);
  std::string bin = root.host(paths::kRecycleDir) + "/";
  EXPECT_EQ(root.names().size(), 3u);  // no partial copy left beside the items
  struct stat st;
  ASSERT_EQ(lstat((bin + rows[0].id).c_str(), &st), 0);  // file.txt
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(link_target(bin + rows[1].id), outside);  // top.link
  std::string tree = bin + rows[2].id;
  EXPECT_EQ(link_target(tree + "/sub/out"), outside);
  EXPECT_EQ(link_target(tree + "/sub/rel"), "../a.txt");
  EXPECT_EQ(read_file(tree + "/sub/big.bin"), big);
  ASSERT_EQ(lstat((tree + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Paths on this volume belong to no package, hence "-". The tree counts as one item, however
  // many entries it holds.
  EXPECT_EQ(recycle_restore_reply("-"), "OK 3 0\n");
  EXPECT_EQ(read_file(root.host(vol + "/tree/sub/big.bin")), big);
  EXPECT_EQ(link_target(root.host(vol + "/tree/sub/out")), outside);
  EXPECT_EQ(read_file(root.host(vol + "/file.txt")), "file");
  EXPECT_EQ(link_target(root.host(vol + "/top.link")), outside);
  EXPECT_EQ(read_file(root.host("/data/media/0/outside/keep.txt")), "keep");
  EXPECT_TRUE(root.names().empty());
}

// Whatever stops the commit, the moved entries are deleted and nothing unrecorded stays.
TEST(RecycleMounts, CommitThatCannotRecordLeavesNothingUnrecorded) {
  REQUIRE_ROOT();
  for (bool full_disk : {false, true}) {
    SCOPED_TRACE(full_disk ? "full tmpfs" : "read-only database");
    RecycleRoot root;
    std::unique_ptr<TestMount> data;
    if (full_disk) {
      data = std::make_unique<TestMount>(root.host("/data"), "tmpfs", "tmpfs", 0, "size=512k");
      ASSERT_TRUE(data->ok());
      // The tmpfs now covers the directories and the settings that RecycleRoot made, so both are
      // made again on it.
      make_dirs(root.host("/data/adb/tidyd"));
      root.set_switch(true);
    }
    std::vector<std::string> origins;
    for (int i = 0; i < 20; ++i) {
      origins.push_back("/data/data/com.a/cache/f" + std::to_string(i));
      root.file(origins.back(), std::string(100, 'x'));
    }
    EXPECT_EQ(recycle_list_reply(), "OK\n");  // the database exists before the run
    std::unique_ptr<TestMount> ro;
    if (!full_disk) {
      recycle_reset_for_test();  // reopened on the read-only mount
      std::string db = root.host(paths::kRecycleDb);
      // Binding the file onto itself makes the database alone read-only, so entries can still be
      // moved and the failure comes at the commit.
      ro = std::make_unique<TestMount>(db, nullptr, db.c_str(), MS_BIND, nullptr);
      ASSERT_TRUE(ro->ok() && ro->remount_read_only());
    }

    RecycleBatch batch;
    ASSERT_TRUE(open_batch(batch));
    // The moves come before the disk is filled, so that they succeed and close_batch is what meets
    // the lack of space.
    for (const std::string& o : origins) EXPECT_TRUE(root.recycle(o, DT_REG));
    std::string filler = root.host("/data/filler");
    if (full_disk) {
      Fd fd(open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      std::string block(4096, 'f');
      while (write(fd.get(), block.data(), block.size()) > 0) {
      }
    }
    close_batch(batch);

    for (const std::string& o : origins) EXPECT_FALSE(exists(root.host(o))) << o;
    EXPECT_TRUE(root.names().empty());
    EXPECT_TRUE(root.names(paths::kRecycleJournalDir).empty());
    ro.reset();
    // Gives the space back, so the listing that follows can work on the store again.
    unlink(filler.c_str());
    EXPECT_EQ(recycle_list_reply(), "OK\n");
    EXPECT_TRUE(root.rows().empty());
    // Locals are destroyed in reverse, so the mounts would be detached before ~RecycleRoot resets
    // the store; this reset comes while the tmpfs is still in place.
    recycle_reset_for_test();
  }
}

}  // namespace
}  // namespace tidyd::test
