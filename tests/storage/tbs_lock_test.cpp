#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/fd.h"
#include "core/paths.h"
#include "storage/tbs_lock.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

using test::make_dirs;
using test::sh;

TEST(TbsLock, BadArgumentsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* argument;
    const char* reply;
  };
  const Case cases[] = {
      {"com.example.app 2", "INVALID_ARGUMENT\n"}, {"com.example.app", "INVALID_ARGUMENT\n"},
      {"com.example.app 1 1", "INVALID_ARGUMENT\n"}, {"com..example 1", "INVALID_PACKAGE\n"},
      {".example 1", "INVALID_PACKAGE\n"},         {"example 0", "INVALID_PACKAGE\n"},
      {"com/example.app 1", "INVALID_PACKAGE\n"},  {"com.example. 0", "INVALID_PACKAGE\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_kernel_set_reply(c.argument), c.reply) << c.argument;
}

TEST(TbsLock, AMissingUserRootIsReported) {
  test::TempDir tmp;
  EXPECT_EQ(tbs_status(tmp.path() + "/none"), "FAIL USER_ROOT\n");
  EXPECT_EQ(tbs_lock(tmp.path() + "/none", "com.a.b", true), "FAIL USER_ROOT\n");
}

// The lock needs a file system with immutable flags and trusted attributes: an ext4 image of the
// test's own, loop-mounted in a private mount namespace by a child that runs the checks below.
TEST(TbsLock, OnAnExt4FileSystemOfItsOwn) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to loop-mount an ext4 image";
  if (sh("command -v mkfs.ext4 >/dev/null && command -v unshare >/dev/null") != 0)
    GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs) and unshare (util-linux)";
  test::TempDir tmp;
  std::string img = tmp / "fs.img", mnt = tmp / "mnt";
  make_dirs(mnt);
  ASSERT_EQ(sh("truncate -s 32M '" + img + "' && mkfs.ext4 -q -F '" + img + "' >/dev/null 2>&1"), 0);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  int rc = sh("TIDYD_TBS_MOUNT='" + mnt + "' unshare --mount --propagation private sh -c \"mount -o loop '" + img +
              "' '" + mnt + "' 2>/dev/null || exit 77; exec '" + self +
              "' --gtest_also_run_disabled_tests --gtest_filter='TbsOnExt4.DISABLED_*'\"");
  if (rc == 77) GTEST_SKIP() << "no loop device or mount namespace available here";
  EXPECT_EQ(rc, 0) << "the checks on the ext4 image failed (their output is above)";
}

// Run only by the test above, inside its namespace, with the image mounted at TIDYD_TBS_MOUNT.
class TbsOnExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* m = getenv("TIDYD_TBS_MOUNT");
    if (!m) GTEST_SKIP() << "run from TbsLock.OnAnExt4FileSystemOfItsOwn";
    mnt = m;
    setenv("TIDYD_ROOT", mnt.c_str(), 1);
    paths::reload_from_env();
    sh("chattr -R -i '" + mnt + "/data' 2>/dev/null; rm -rf '" + mnt + "/data' '" + mnt + "/outside'");
    // As on Android, user 0's directory is a link to /data/data.
    make_dirs(mnt + "/data/data");
    make_dirs(users());
    ASSERT_EQ(symlink("../data", (users() + "/0").c_str()), 0);
  }
  void TearDown() override {
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }
  std::string users() const { return mnt + std::string(paths::kUserDataRoot); }
  std::string at(const std::string& rel) const { return users() + "/" + rel; }
  void file(const std::string& rel) {
    make_dirs(at(rel).substr(0, at(rel).rfind('/')));
    test::write_file(at(rel), "tbs");
  }
  void immutable(const std::string& host) { ASSERT_EQ(sh("chattr +i '" + host + "'"), 0); }
  static bool is_immutable(const std::string& host) {
    Fd fd(open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    int flags = 0;
    return fd && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  }
  static bool has_marker(const std::string& host) {
    char v[2];
    return lgetxattr(host.c_str(), paths::kTbsMarkerXattr.data(), v, sizeof v) == 1 && v[0] == 1;
  }
  static bool empty(const std::string& host) { return sh("[ -z \"$(ls -A '" + host + "')\" ]") == 0; }
  std::string lock(const char* pkg, bool on) { return tbs_lock(paths::kUserDataRoot, pkg, on); }
  std::string mnt;
};

TEST_F(TbsOnExt4, DISABLED_LockEmptiesMarksAndUnlockUndoes) {
  file("0/com.a.app/app_tbs/core/libtbs.so");
  file("0/com.a.app/app_tbs_64/x.dat");
  file("0/com.a.app/files/keep.txt");
  file("10/com.a.app/app_tbs/y.dat");
  EXPECT_EQ(app_kernel_set_reply("com.a.app 1"), "OK\n");
  for (const char* d : {"0/com.a.app/app_tbs", "0/com.a.app/app_tbs_64", "10/com.a.app/app_tbs"}) {
    EXPECT_TRUE(is_immutable(at(d)) && has_marker(at(d)) && empty(at(d))) << d;
  }
  EXPECT_TRUE(test::exists(at("0/com.a.app/files/keep.txt")));
  EXPECT_EQ(tbs_status(paths::kUserDataRoot), "OK\ncom.a.app\t1\n");  // listed once for both users
  EXPECT_EQ(lock("com.a.app", true), "OK\n");  // already ours: nothing to do
  EXPECT_EQ(app_kernel_set_reply("com.a.app 0"), "OK\n");
  for (const char* d : {"0/com.a.app/app_tbs", "0/com.a.app/app_tbs_64", "10/com.a.app/app_tbs"})
    EXPECT_TRUE(!is_immutable(at(d)) && !has_marker(at(d))) << d;
  EXPECT_EQ(app_kernel_list_reply(), "OK\ncom.a.app\t0\n");
}

TEST_F(TbsOnExt4, DISABLED_AForeignLockIsNeverChanged) {
  file("0/com.b.app/app_tbs/theirs.dat");
  immutable(at("0/com.b.app/app_tbs"));
  EXPECT_EQ(lock("com.b.app", true), "FAIL LOCK_PARTIAL\n");
  EXPECT_TRUE(is_immutable(at("0/com.b.app/app_tbs")));
  EXPECT_FALSE(has_marker(at("0/com.b.app/app_tbs")));
  EXPECT_TRUE(test::exists(at("0/com.b.app/app_tbs/theirs.dat")));
  EXPECT_EQ(tbs_status(paths::kUserDataRoot), "OK\ncom.b.app\t0\n");
  EXPECT_EQ(lock("com.b.app", false), "OK\n");
  EXPECT_TRUE(is_immutable(at("0/com.b.app/app_tbs")));
}

// One directory locks, one cannot be emptied (a foreign immutable folder inside), one belongs to
// someone else: the first stays locked, the second is put back as it was, the third untouched.
TEST_F(TbsOnExt4, DISABLED_APartialLockKeepsWhatSucceededAndRestoresTheRest) {
  file("0/com.c.app/app_tbs/a.dat");
  file("0/com.c.app/app_tbs_stuck/pinned/p.dat");
  immutable(at("0/com.c.app/app_tbs_stuck/pinned"));
  make_dirs(at("0/com.c.app/app_tbs_foreign"));
  immutable(at("0/com.c.app/app_tbs_foreign"));
  EXPECT_EQ(lock("com.c.app", true), "FAIL LOCK_PARTIAL\n");
  EXPECT_TRUE(is_immutable(at("0/com.c.app/app_tbs")) && has_marker(at("0/com.c.app/app_tbs")));
  EXPECT_FALSE(is_immutable(at("0/com.c.app/app_tbs_stuck")));
  EXPECT_FALSE(has_marker(at("0/com.c.app/app_tbs_stuck")));
  EXPECT_TRUE(test::exists(at("0/com.c.app/app_tbs_stuck/pinned/p.dat")));
  EXPECT_FALSE(has_marker(at("0/com.c.app/app_tbs_foreign")));
  EXPECT_EQ(tbs_status(paths::kUserDataRoot), "OK\ncom.c.app\t1\n");
}

TEST_F(TbsOnExt4, DISABLED_LinksAreNeverFollowedAndMissingDirectoriesAreReported) {
  make_dirs(mnt + "/outside");
  test::write_file(mnt + "/outside/precious", "p");
  make_dirs(at("0/com.d.app"));
  ASSERT_EQ(symlink((mnt + "/outside").c_str(), at("0/com.d.app/app_tbs").c_str()), 0);
  ASSERT_EQ(symlink((mnt + "/outside").c_str(), at("0/com.link.app").c_str()), 0);
  EXPECT_EQ(lock("com.d.app", true), "FAIL NO_TBS_DIRECTORY\n");
  EXPECT_EQ(lock("com.link.app", true), "FAIL NO_TBS_DIRECTORY\n");
  EXPECT_TRUE(test::exists(mnt + "/outside/precious"));
  EXPECT_FALSE(is_immutable(mnt + "/outside"));
  EXPECT_EQ(lock("com.none.app", false), "OK\n");
  EXPECT_EQ(tbs_status(paths::kUserDataRoot), "OK\n");
}

}  // namespace
}  // namespace tidyd
