// The bin on a phone-like data partition (each encryption domain a mount of its own, so renames
// between them fail with EXDEV), across file systems, on a full disk, and around mounts inside
// what it takes. Mounts stay in the test's own namespace.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "core/log.h"
#include "notify/notifier.h"
#include "storage/clean_tasks.h"
#include "storage/recycle_fixture.h"
#include "storage/watchdog.h"

namespace tidyd::test {
namespace {

std::string link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

ino_t inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string xattr(const std::string& path, const char* key) {
  char buf[256];
  ssize_t n = lgetxattr(path.c_str(), key, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Each domain's entries go to that domain's store by rename (the inode stays), across the binds
// that stand for the encryption policies; a domain whose folder is missing falls back to the data
// directory's store, by copy.
TEST(RecycleDomains, MovesStayRenamesWithinEachDomain) {
  REQUIRE_PRIVATE_MOUNTS();
  RecycleRoot root;
  struct Case {
    std::string origin, store;
  } cases[] = {
      {"/data/media/0/Download/a.tmp", "/data/media/0/Android/.tidyd-recycle"},
      {"/data/media/0/Android/data/com.a/cache", "/data/media/0/Android/.tidyd-recycle"},
      {"/data/data/com.a/cache/c", "/data/misc_ce/0/tidyd-recycle"},
      {"/data/user_de/0/com.a/cache/d", "/data/misc_de/0/tidyd-recycle"},
  };
  std::map<std::string, ino_t> before;
  for (const Case& c : cases) {
    root.file(c.origin + (c.origin.ends_with("cache") ? "/f" : ""), "x");
    before[c.origin] = inode(root.host(c.origin));
  }
  root.file("/data/user_de/10/com.b/cache/e", "elsewhere");  // user 10 has no misc_de folder
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  for (const Case& c : cases) EXPECT_TRUE(root.recycle(c.origin)) << c.origin;
  EXPECT_TRUE(root.recycle("/data/user_de/10/com.b/cache/e"));
  close_batch(batch);

  std::vector<BinRow> rows = root.rows();
  ASSERT_EQ(rows.size(), 5u);
  for (const BinRow& r : rows) {
    std::string in = r.origin == "/data/user_de/10/com.b/cache/e" ? std::string(paths::kRecycleDir)
                                                                   : std::string();
    for (const Case& c : cases) {
      if (c.origin != r.origin) continue;
      in = c.store;
      EXPECT_EQ(inode(root.host(in + "/" + r.id)), before[c.origin]) << r.origin;
    }
    EXPECT_TRUE(exists(root.host(in + "/" + r.id))) << r.origin;
  }
  EXPECT_TRUE(exists(root.host("/data/media/0/Android/.tidyd-recycle/.nomedia")));
  EXPECT_FALSE(exists(root.host("/data/misc_de/10")));  // a missing domain is not made

  EXPECT_EQ(recycle_restore_reply("com.a"), "OK 3 0\n");
  EXPECT_EQ(recycle_restore_reply("-"), "OK 1 0\n");
  EXPECT_EQ(recycle_restore_reply("com.b"), "OK 1 0\n");
  for (const Case& c : cases) EXPECT_EQ(inode(root.host(c.origin)), before[c.origin]) << c.origin;
  EXPECT_EQ(read_file(root.host("/data/user_de/10/com.b/cache/e")), "elsewhere");
  EXPECT_TRUE(root.names().empty());
}

// A copy keeps owner, mode, times, links as links, every extended attribute and the flags, and
// recreates FIFOs, sockets and device nodes; the restore brings all of it back.
TEST(RecycleMounts, CopiesAcrossFileSystemsKeepingWhatTheFilesCarry) {
  REQUIRE_PRIVATE_MOUNTS();
  RecycleRoot root;
  const std::string vol = "/storage/ABCD-1234";
  make_dirs(root.host(vol));
  ASSERT_TRUE(root.mount_here(root.host(vol), "tmpfs", "tmpfs", 0, "size=8m"));
  root.file("/data/media/0/outside/keep.txt", "keep");  // what a link in the tree points at
  std::string outside = root.host("/data/media/0/outside");

  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  root.file(vol + "/tree/a.txt", "a");
  root.file(vol + "/tree/sub/big.bin", big);
  symlink(outside.c_str(), root.host(vol + "/tree/sub/out").c_str());
  symlink("../a.txt", root.host(vol + "/tree/sub/rel").c_str());
  ASSERT_EQ(mkfifo(root.host(vol + "/tree/pipe").c_str(), 0640), 0);
  ASSERT_EQ(mknod(root.host(vol + "/tree/sock").c_str(), S_IFSOCK | 0600, 0), 0);
  ASSERT_EQ(mknod(root.host(vol + "/tree/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  chmod(root.host(vol + "/tree/sub").c_str(), 0750);
  std::string file = root.host(vol + "/file.txt");
  root.file(vol + "/file.txt", "file");
  chown(file.c_str(), 1234, 2345);
  chmod(file.c_str(), 0604);
  bool labels = setxattr(file.c_str(), "security.selinux", "u:object_r:app_data_file:s0:c12", 31, 0) == 0;
  ASSERT_EQ(setxattr(file.c_str(), "trusted.tidyd", "t", 1, 0), 0);
  {
    Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = FS_NODUMP_FL;
    ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  }
  symlink(outside.c_str(), root.host(vol + "/top.link").c_str());

  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_TRUE(root.recycle(vol + "/tree", DT_DIR));
  EXPECT_TRUE(root.recycle(vol + "/file.txt", DT_REG));
  EXPECT_TRUE(root.recycle(vol + "/top.link", DT_LNK));
  close_batch(batch);

  EXPECT_TRUE(root.names(vol).empty());
  std::vector<BinRow> rows = root.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(root.names().size(), 3u);  // no partial copy left beside the items
  std::string copy = root.item_path(rows[0].id);  // file.txt
  struct stat st;
  ASSERT_EQ(lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(xattr(copy, "trusted.tidyd"), "t");
  if (labels) {
    EXPECT_EQ(xattr(copy, "security.selinux"), "u:object_r:app_data_file:s0:c12");
  }
  EXPECT_EQ(link_target(root.item_path(rows[1].id)), outside);  // top.link
  std::string tree = root.item_path(rows[2].id);
  EXPECT_EQ(link_target(tree + "/sub/out"), outside);
  EXPECT_EQ(read_file(tree + "/sub/big.bin"), big);

  EXPECT_EQ(recycle_restore_reply("-"), "OK 3 0\n");
  std::string t = root.host(vol + "/tree");
  EXPECT_EQ(read_file(t + "/sub/big.bin"), big);
  EXPECT_EQ(link_target(t + "/sub/rel"), "../a.txt");
  ASSERT_EQ(lstat((t + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  for (auto [name, kind] : {std::pair{"/pipe", S_IFIFO}, {"/sock", S_IFSOCK}, {"/null", S_IFCHR}}) {
    ASSERT_EQ(lstat((t + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<mode_t>(kind)) << name;
  }
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(xattr(file, "trusted.tidyd"), "t");
  {
    Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      EXPECT_TRUE(flags & FS_NODUMP_FL);
    }
  }
  EXPECT_EQ(link_target(root.host(vol + "/top.link")), outside);
  EXPECT_EQ(read_file(root.host("/data/media/0/outside/keep.txt")), "keep");
  EXPECT_TRUE(root.names().empty());
}

// A bind of other data (or a volume) inside a junk folder never travels into the bin: the folder
// and the mount stay, and the folder's other content is binned entry by entry.
TEST(RecycleMounts, MountInsideAFolderStaysWithTheFolder) {
  REQUIRE_PRIVATE_MOUNTS();
  RecycleRoot root;
  std::string junk = "/data/media/0/Android/data/com.a/cache";
  root.file("/data/media/0/Pictures/photo.jpg", "photo");
  root.file(junk + "/a.tmp", "a");
  root.file(junk + "/deep/b.tmp", "b");
  make_dirs(root.host(junk + "/deep/bind"));
  ASSERT_TRUE(root.mount_here(root.host(junk + "/deep/bind"), nullptr,
                              root.host("/data/media/0/Pictures"), MS_BIND, nullptr));
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_TRUE(root.recycle(junk, DT_DIR));
  close_batch(batch);

  EXPECT_EQ(read_file(root.host(junk + "/deep/bind/photo.jpg")), "photo");
  EXPECT_FALSE(exists(root.host(junk + "/a.tmp")));
  EXPECT_FALSE(exists(root.host(junk + "/deep/b.tmp")));
  std::set<std::string> origins;
  for (const BinRow& r : root.rows()) origins.insert(r.origin);
  EXPECT_EQ(origins, (std::set<std::string>{junk + "/a.tmp", junk + "/deep/b.tmp"}));
  EXPECT_EQ(recycle_purge_reply("com.a"), "OK 2\n");
  EXPECT_EQ(read_file(root.host("/data/media/0/Pictures/photo.jpg")), "photo");
}

// With /data nearly full the bin cannot record what it moved: every entry goes back where it came
// from, one line says so, and the run counts only what is really gone or recorded.
TEST(RecycleMounts, FullDiskPutsEveryEntryBack) {
  REQUIRE_PRIVATE_MOUNTS();
  constexpr int kFiles = 2000;
  set_watchdog_enabled_for_test(false);
  for (long long free_kib : {8, 64, 128}) {
    SCOPED_TRACE(std::to_string(free_kib) + " KiB free");
    RecycleRoot root;
    ASSERT_TRUE(root.mount_here(root.host("/data"), "tmpfs", "tmpfs", 0, "size=32m"));
    root.lay_out_data();
    root.set_switch(true);
    log_reset_for_test();
    write_file(root.host(paths::kRulesFile), "/data/media/0/junk/*.tmp\n");
    std::vector<std::string> origins;
    for (int i = 0; i < kFiles; ++i) {
      origins.push_back("/data/media/0/junk/f" + std::to_string(i) + ".tmp");
      root.file(origins.back(), std::string(200, 'j'));
    }
    EXPECT_EQ(recycle_list_reply(), "OK\n");  // the store exists before the disk fills
    struct statvfs vfs;
    ASSERT_EQ(statvfs(root.host("/data").c_str(), &vfs), 0);
    long long room = static_cast<long long>(vfs.f_bavail) * vfs.f_frsize - free_kib * 1024;
    {
      Fd fd(open(root.host("/data/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      std::string block(4096, 'f');
      for (; room >= 4096; room -= 4096) ASSERT_EQ(write(fd.get(), block.data(), block.size()), 4096);
    }
    recycle_reset_for_test();

    run_regular_task();
    // Its result notification uses the device's paths: done before the device goes.
    for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i) usleep(10000);

    std::set<std::string> recorded;
    for (const BinRow& r : root.rows())
      if (!root.item_path(r.id).empty()) recorded.insert(r.origin);
    int lost = 0, in_place = 0;
    for (const std::string& o : origins) {
      if (exists(root.host(o))) ++in_place;
      else if (!recorded.count(o)) ++lost;
    }
    std::string log = read_file(root.host(paths::kMainLog));
    int cleaned = kFiles - in_place;
    size_t at = log.find("⚠️回收站");
    std::string said = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    std::cout << "[ figures  ] " << free_kib << " KiB free: lost " << lost << ", in place "
              << in_place << ", recorded " << recorded.size() << "; " << said << "\n";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(recorded.size(), static_cast<size_t>(cleaned));
    if (log.empty()) continue;  // too full even for the log
    EXPECT_NE(log.find("完成: " + std::to_string(cleaned) + " 个项目, "), std::string::npos) << log;
    if (in_place > 0) {
      EXPECT_TRUE(log.find("⚠️回收站无法记录本次移入的") != std::string::npos ||
                  log.find("⚠️回收站无法使用") != std::string::npos)
          << log;
    }
  }
}

// A database that cannot be written stops the run from removing anything: the entries stay.
TEST(RecycleMounts, ReadOnlyStoreRemovesNothing) {
  REQUIRE_PRIVATE_MOUNTS();
  RecycleRoot root;
  root.file("/data/data/com.a/cache/f", "x");
  EXPECT_EQ(recycle_list_reply(), "OK\n");  // the database exists
  recycle_reset_for_test();
  std::string db = root.host(paths::kRecycleDb);
  ASSERT_TRUE(root.mount_here(db, nullptr, db, MS_BIND, nullptr));
  ASSERT_EQ(mount(nullptr, db.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  log_reset_for_test();
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_FALSE(root.recycle("/data/data/com.a/cache/f", DT_REG));
  close_batch(batch);
  EXPECT_TRUE(exists(root.host("/data/data/com.a/cache/f")));
  EXPECT_NE(read_file(root.host(paths::kMainLog)).find("⚠️回收站无法使用"), std::string::npos);
}

}  // namespace
}  // namespace tidyd::test
