/*
 * Tests the two halves of the database pass: the scan that lists candidates, and the processing
 * that acts on that list later. The scan test fills a device with real databases, look-alikes and
 * links and compares the whole list. The processing tests change files or set the cancel flag
 * between scan and processing, then use digests and the freelist to see which files were touched.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>

#include "core/command_runner.h"
#include "core/paths.h"
#include "dbopt/db_fixture.h"
#include "dbopt/db_optimizer.h"

namespace tidyd::dbopt {
namespace {

using namespace tidyd::test::db;

const std::vector<std::string> kRoots(std::begin(paths::kDatabaseRoots),
                                      std::end(paths::kDatabaseRoots));
const Shape kTiny{.live_bytes = 8 * kKiB};

std::vector<std::string> paths_of(const std::vector<Candidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.path);
  return out;
}

TEST(FindDatabases, ListsSingleLinkSqliteFilesUnderEveryRootOnce) {
  DeviceRoot root;
  const std::string main_db = "/data/data/com.a/databases/main.db";
  // The last three must not be listed: linked.db gets a second name below, and the other two lie
  // outside the roots, one of them reachable only through a symbolic link.
  for (const char* p : {"/data/data/com.a/databases/main.db",
                        "/data/data/com.a/databases/nested/deep/cache.sqlite",
                        "/data/data/com.a/app_webview/Default/Cookies",
                        "/data/user/10/com.b/databases/work.db",
                        "/data/user_de/0/com.a/databases/de.db",
                        "/data/media/0/Android/data/com.c/files/ext.db",
                        "/data/data/com.a/files/linked.db",
                        "/data/data/com.a/cache/outside-every-root.db",
                        "/data/elsewhere/reached-by-a-link.db"})
    build(root.place(p), kTiny);
  const std::string header = test::read_file(root.host(main_db));
  // Sidecars with a valid header are refused by name; look-alikes by their first 16 bytes.
  for (const char* suffix : {"-wal", "-journal", "-shm"})
    test::write_file(root.host(main_db) + suffix, header);
  test::write_file(root.host("/data/data/com.a/databases/notes.db"), std::string(4096, 'x'));
  // Fifteen bytes match the SQLite signature and only the sixteenth differs, where a real header
  // has a zero byte.
  test::write_file(root.host("/data/data/com.a/databases/almost.db"),
                   "SQLite format 3X" + header.substr(16));
  // A hard link raises the link count to 2, so neither name may appear in the result.
  ASSERT_EQ(link(root.host("/data/data/com.a/files/linked.db").c_str(),
                 root.host("/data/data/com.a/files/second-name").c_str()), 0);
  ASSERT_EQ(symlink("main.db", root.host("/data/data/com.a/databases/alias.db").c_str()), 0);
  // The target is resolved from the databases directory, so three steps up is /data and the link
  // leads to /data/elsewhere.
  ASSERT_EQ(symlink("../../../elsewhere", root.host("/data/data/com.a/databases/out").c_str()), 0);
  // As on a device, user 0's credential-protected data is /data/data seen through a link.
  ASSERT_EQ(symlink("../data", root.host("/data/user/0").c_str()), 0);

  const auto found = find_databases(kRoots);
  // The comparison covers order and duplicates as well: main.db can also be reached through
  // /data/user/0 but must appear once, under /data/data.
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{
                                 "/data/data/com.a/app_webview/Default/Cookies",
                                 "/data/data/com.a/databases/main.db",
                                 "/data/data/com.a/databases/nested/deep/cache.sqlite",
                                 "/data/media/0/Android/data/com.c/files/ext.db",
                                 "/data/user/10/com.b/databases/work.db",
                                 "/data/user_de/0/com.a/databases/de.db",
                             }));
  // Device and inode must be those of the file itself, since they can tell a later replacement
  // under the same path from the file that was scanned.
  for (const auto& c : found) {
    struct stat st;
    ASSERT_EQ(lstat(root.host(c.path).c_str(), &st), 0);
    EXPECT_EQ(c.dev, st.st_dev);
    EXPECT_EQ(c.ino, st.st_ino);
  }
}

// Databases with a full-vacuum trigger: processing shows at once whether a file was touched.
const Shape kReclaimable{.live_bytes = 512 * kKiB, .free_bytes = 1536 * kKiB};

TEST(ProcessDatabases, TouchesOnlyFilesThatAreStillWhatTheScanFound) {
  DeviceRoot root;
  const std::string dir = "/data/data/com.a/databases/";
  for (const char* name : {"kept.db", "replaced.db", "linked.db"})
    build(root.place(dir + name), kReclaimable);
  const auto found = find_databases(kRoots);
  ASSERT_EQ(found.size(), 3u);

  // After the scan one file is replaced by another database, one gains a second link.
  build(root.host(dir + "new.tmp"), kReclaimable);
  // new.tmp was built while the old replaced.db still existed, so the two have different inodes.
  // After the rename the path is the same but the file behind it is not.
  ASSERT_EQ(rename(root.host(dir + "new.tmp").c_str(), root.host(dir + "replaced.db").c_str()), 0);
  ASSERT_EQ(link(root.host(dir + "linked.db").c_str(), root.host(dir + "backup").c_str()), 0);
  // Both digests are taken after the swap and the link, so a difference later can only come from
  // processing.
  const uint64_t replaced = file_digest(root.host(dir + "replaced.db"));
  const uint64_t linked = file_digest(root.host(dir + "linked.db"));

  EXPECT_EQ(process_databases(found, false), 1);
  // The file started with about 384 free pages (1536 KiB / 4096), so an empty freelist proves that
  // it was processed.
  EXPECT_EQ(pages(root.host(dir + "kept.db")).freelist, 0);
  EXPECT_EQ(file_digest(root.host(dir + "replaced.db")), replaced);
  EXPECT_EQ(file_digest(root.host(dir + "linked.db")), linked);
}

TEST(ProcessDatabases, CancelledTaskLeavesTheRestAlone) {
  DeviceRoot root;
  const std::string path = root.place("/data/data/com.a/databases/a.db");
  build(path, kReclaimable);
  const auto found = find_databases(kRoots);
  ASSERT_EQ(found.size(), 1u);
  const uint64_t before = file_digest(path);
  // Set after the scan, so that there is a candidate left to skip. The flag is global and must be
  // cleared again for later tests; EXPECT_EQ does not end the test on failure, so the reset below
  // still runs.
  g_cancel = true;
  EXPECT_EQ(process_databases(found, false), 0);
  g_cancel = false;
  EXPECT_EQ(file_digest(path), before);
}

}  // namespace
}  // namespace tidyd::dbopt
