// Restoring, purging and listing the bin; expiry; stores of older releases.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"
#include "storage/recycle_fixture.h"

namespace tidyd::test {
namespace {

constexpr const char* kPkg = "com.example.app";
// The package is taken from the path, so whatever is recycled below kDir is listed, restored and
// purged under kPkg.
const std::string kDir = std::string("/data/media/0/Android/data/") + kPkg + "/files";

// Recycles the origins as one batch with one timestamp, as long as the test does not move the
// clock meanwhile. A failed ASSERT leaves this helper but not the calling test, which then goes on
// with nothing recycled.
void recycle_all(RecycleRoot& root, const std::vector<std::string>& origins) {
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  for (const std::string& o : origins) EXPECT_TRUE(root.recycle(o)) << o;
  close_batch(batch);
}

std::string bin_path(const RecycleRoot& root, const std::string& id) { return root.item_path(id); }

TEST(RecycleRestore, ComparesWithWhatIsAtTheOrigin) {
  RecycleRoot root;
  // The recycled content is 4 bytes long. A file of 2 bytes at the origin gives way to it, while
  // one of 4 or 7 bytes stays.
  struct Case {
    const char* name;
    const char* now_there;  // nullptr: nothing; "/": a directory
    const char* expect;     // content at the origin after the restore
  } cases[] = {
      {"absent", nullptr, "item"},
      {"smaller", "ab", "item"},
      {"equal", "abcd", "abcd"},
      {"larger", "larger!", "larger!"},
      {"dir", "/", nullptr},
  };
  std::vector<std::string> origins;
  for (const Case& c : cases) {
    origins.push_back(kDir + "/" + c.name);
    root.file(origins.back(), "item");
    chmod(root.host(origins.back()).c_str(), 0640);
  }
  recycle_all(root, origins);
  for (const Case& c : cases) {
    std::string at = root.host(kDir + "/" + c.name);
    if (!c.now_there) continue;
    if (std::string(c.now_there) == "/") make_dirs(at);
    else write_file(at, c.now_there);
  }

  // A file kept because it is at least as large still counts as done, so absent, smaller, equal
  // and larger make 4; the directory in the way is the 1 failure.
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 4 1\n");
  for (const Case& c : cases) {
    std::string at = root.host(kDir + "/" + c.name);
    if (c.expect) {
      EXPECT_EQ(read_file(at), c.expect) << c.name;
    }
  }
  struct stat st;
  ASSERT_EQ(stat(root.host(kDir + "/smaller").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the item's mode, not the temporary file's
  // Items are put back by way of a temporary file in the target directory, and none may remain
  // there after success or failure.
  for (const std::string& n : root.names(kDir))
    EXPECT_EQ(n.find(paths::kRestoreTempPrefix), std::string::npos) << n;
  // Only the failed item stays, in the bin and in the store.
  std::vector<BinRow> rows = root.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].origin, kDir + "/dir");
  EXPECT_EQ(root.names(), std::set<std::string>{rows[0].id});
}

TEST(RecycleRestore, RecreatesMissingParentsAndCountsLostItems) {
  RecycleRoot root;
  std::string deep = kDir + "/a/b/c.txt", lost = kDir + "/lost.txt";
  root.file(deep, "deep");
  root.file(lost, "lost");
  recycle_all(root, {deep, lost});
  // Takes away the parents as well, so restoring c.txt has to make files, a and b again.
  std::filesystem::remove_all(root.host(kDir));
  // Deletes the item behind the store's back, which leaves a row that points at nothing.
  for (const BinRow& r : root.rows())
    if (r.origin == lost) unlink(bin_path(root, r.id).c_str());

  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 1 1\n");
  EXPECT_EQ(read_file(root.host(deep)), "deep");
  EXPECT_TRUE(root.rows().empty());  // a row whose item is gone can never be restored
}

// An app makes its cache folder again before the restore: what the folder lacks goes back, what
// the app wrote stays untouched, and the item stays in the bin until nothing of it is left.
TEST(RecycleRestore, MergesIntoAFolderTheAppMadeAgain) {
  RecycleRoot root;
  std::string cache = kDir + "/cache";
  for (const char* f : {"/a", "/b", "/sub/c", "/sub/d"}) root.file(cache + f, std::string("old") + f);
  recycle_all(root, {cache});
  root.file(cache + "/b", "new b");
  root.file(cache + "/sub/d", "new d");
  root.file(cache + "/sub/e", "new e");

  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 0 1\n");
  EXPECT_EQ(read_file(root.host(cache + "/a")), "old/a");
  EXPECT_EQ(read_file(root.host(cache + "/sub/c")), "old/sub/c");
  EXPECT_EQ(read_file(root.host(cache + "/b")), "new b");
  EXPECT_EQ(read_file(root.host(cache + "/sub/d")), "new d");
  EXPECT_EQ(read_file(root.host(cache + "/sub/e")), "new e");
  ASSERT_EQ(root.rows().size(), 1u);  // b and sub/d are still in the bin

  unlink(root.host(cache + "/b").c_str());
  unlink(root.host(cache + "/sub/d").c_str());
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 1 0\n");
  EXPECT_EQ(read_file(root.host(cache + "/b")), "old/b");
  EXPECT_EQ(read_file(root.host(cache + "/sub/d")), "old/sub/d");
  EXPECT_TRUE(root.rows().empty());
  EXPECT_TRUE(root.names().empty());
}

// Folders a restore makes again take owner, group and mode from the nearest folder that exists.
TEST(RecycleRestore, RecreatedFoldersTakeTheirAncestorsOwnerAndMode) {
  if (!is_root()) GTEST_SKIP() << "needs root to give a folder to an app uid";
  RecycleRoot root;
  std::string app = "/data/media/0/Android/data/com.owned";
  std::string deep = app + "/files/x/y/z.txt";
  root.file(deep, "z");
  chown(root.host(app).c_str(), 10123, 10123);
  chmod(root.host(app).c_str(), 02771);
  recycle_all(root, {deep});
  std::filesystem::remove_all(root.host(app + "/files"));
  EXPECT_EQ(recycle_restore_reply("com.owned"), "OK 1 0\n");
  for (const char* d : {"/files", "/files/x", "/files/x/y"}) {
    struct stat st;
    ASSERT_EQ(stat(root.host(app + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_uid, 10123u) << d;
    EXPECT_EQ(st.st_gid, 10123u) << d;
    EXPECT_EQ(st.st_mode & 07777, 02771u) << d;
  }
}

// A restore writes as root: a link an app put in the way must not lead it elsewhere, while the
// system's own links (as /data/user/0) are taken.
TEST(RecycleRestore, FollowsOnlyLinksNoAppCouldPlant) {
  if (!is_root()) GTEST_SKIP() << "needs root to give a directory to an app uid";
  RecycleRoot root;
  root.file("/data/data/com.a/cache/x", "x");
  make_dirs(root.host("/data/user"));
  // Made by root in a directory of root's, like the system's own link; it leads to /data/data.
  ASSERT_EQ(symlink("../data", root.host("/data/user/0").c_str()), 0);
  std::string app = "/data/media/0/Android/data/com.example.app";
  root.file(kDir + "/sub/y", "y");
  // Hands the tree to an app uid before the link is planted in it. The link itself is made by
  // root, so its own owner cannot be what gets it refused; the directory around it belongs to the
  // app.
  ASSERT_EQ(sh("chown -R 10123:10123 '" + root.host(app) + "'"), 0);
  recycle_all(root, {"/data/user/0/com.a/cache/x", kDir + "/sub/y"});
  make_dirs(root.host("/data/media/0/outside"));
  // rmdir fails on a directory with entries, so this also proves that y has left it.
  ASSERT_EQ(rmdir(root.host(kDir + "/sub").c_str()), 0);
  ASSERT_EQ(symlink(root.host("/data/media/0/outside").c_str(), root.host(kDir + "/sub").c_str()), 0);

  EXPECT_EQ(recycle_restore_reply("com.a"), "OK 1 0\n");
  EXPECT_EQ(read_file(root.host("/data/data/com.a/cache/x")), "x");
  // The item counts as failed and nothing is written through the link, as the empty directory
  // outside shows.
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 0 1\n");
  EXPECT_TRUE(root.names("/data/media/0/outside").empty());
}

TEST(RecycleRestore, PackageArguments) {
  RecycleRoot root;
  root.file("/data/media/0/Download/x.tmp", "x");
  recycle_all(root, {"/data/media/0/Download/x.tmp"});
  // The two sides of the length limit: 128 characters pass as a package that has no items, 129 are
  // rejected.
  std::string at128(128, 'p'), at129(129, 'p');
  struct Case {
    std::string pkg;
    const char* restore;
    const char* purge;
  } cases[] = {
      {"", "INVALID\n", "INVALID\n"},
      {at129, "INVALID\n", "INVALID\n"},
      {at128, "OK 0 0\n", "OK 0\n"},
      {"com.unknown", "OK 0 0\n", "OK 0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recycle_restore_reply(c.pkg), c.restore) << c.pkg.size();
    EXPECT_EQ(recycle_purge_reply(c.pkg), c.purge) << c.pkg.size();
  }
  // "-" names the items of no package.
  EXPECT_EQ(recycle_list_reply(), "OK\n 1 1 1700172800\n");
  // The list shows these items with an empty package name, yet an empty argument is INVALID, so
  // "-" has to stand for it.
  EXPECT_EQ(recycle_restore_reply("-"), "OK 1 0\n");
  EXPECT_EQ(read_file(root.host("/data/media/0/Download/x.tmp")), "x");
  root.file("/data/media/0/Download/y.tmp", "y");
  recycle_all(root, {"/data/media/0/Download/y.tmp"});
  EXPECT_EQ(recycle_purge_reply("-"), "OK 1\n");
  EXPECT_TRUE(root.names().empty());
}

TEST(RecycleRestore, PurgeDeletesItemsAndRows) {
  RecycleRoot root;
  root.file(kDir + "/a", "a");
  root.file(kDir + "/d/b", "b");
  root.file("/data/data/other/cache/c", "c");
  recycle_all(root, {kDir + "/a", kDir + "/d", "/data/data/other/cache/c"});
  // A directory is one item whatever it contains, so a and d make 2.
  EXPECT_EQ(recycle_purge_reply(kPkg), "OK 2\n");
  EXPECT_EQ(root.rows().size(), 1u);
  EXPECT_EQ(root.names().size(), 1u);
  // The fields are package, number of items, bytes and expiry time. The expiry is the recycling
  // time plus two days: 1700000000 + 172800.
  EXPECT_EQ(recycle_list_reply(), "OK\nother 1 1 1700172800\n");
}

TEST(RecycleRestore, ExpiredItemsAreHiddenButPurged) {
  RecycleRoot root;
  root.file(kDir + "/a", "a");
  root.file(kDir + "/b", "b");
  recycle_all(root, {kDir + "/a"});
  RecycleRoot::now() = RecycleRoot::kT0 + 100;
  recycle_all(root, {kDir + "/b"});
  RecycleRoot::now() = RecycleRoot::kT0 + 172790;
  recycle_list_reply();  // a sweep now, so none is due at the first batch's expiry
  // The limit is inclusive: an item recycled at kT0 is already expired at exactly kT0 + 172800.
  // The last sweep was 10 s ago, so the item is still in the bin, but hidden.
  RecycleRoot::now() = RecycleRoot::kT0 + 172800;
  EXPECT_EQ(recycle_list_reply(), "OK\ncom.example.app 1 1 1700172900\n");
  // Restores b, recycled 100 s later; the expired a is neither restored nor counted as a failure.
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 1 0\n");
  EXPECT_FALSE(exists(root.host(kDir + "/a")));
  EXPECT_EQ(recycle_purge_reply(kPkg), "OK 1\n");  // the expired one, still there
  EXPECT_TRUE(root.names().empty());
}

TEST(RecycleRestore, SweepDeletesExpiredItemsAtMostOnceAMinute) {
  RecycleRoot root;
  root.file(kDir + "/a", "a");
  root.file(kDir + "/d/b", "b");
  recycle_all(root, {kDir + "/a", kDir + "/d"});
  // This batch expires at kT0 + 172850, which falls between the sweep at 172800 and the one due at
  // 172860.
  RecycleRoot::now() = RecycleRoot::kT0 + 50;
  root.file(kDir + "/c", "c");
  recycle_all(root, {kDir + "/c"});  // its commit sees no sweep due yet
  RecycleRoot::now() = RecycleRoot::kT0 + 172800;
  recycle_list_reply();  // last sweep 172800 s ago: runs, nothing of the second batch expired
  EXPECT_EQ(root.rows().size(), 1u);
  EXPECT_EQ(root.names().size(), 1u);
  RecycleRoot::now() = RecycleRoot::kT0 + 172850;
  recycle_list_reply();  // 50 s after the last sweep: none
  // c has expired by now, and its row is still there because rows() reads the table directly,
  // without the filter of the listing.
  EXPECT_EQ(root.rows().size(), 1u);
  // Exactly 60 s after the last sweep is enough for the next one.
  RecycleRoot::now() = RecycleRoot::kT0 + 172860;
  recycle_list_reply();
  EXPECT_TRUE(root.rows().empty());
  EXPECT_TRUE(root.names().empty());
}

// A main file kept in place (something as large was there) must not get the old -wal/-shm put
// beside it; a restored main file must not keep a stale one that lies there.
TEST(RecycleRestore, CompanionsFollowTheirMainFile) {
  RecycleRoot root;
  std::string kept = kDir + "/kept.db", back = kDir + "/back.db";
  root.file(kept, "old");
  root.file(kept + "-wal", "old wal");
  root.file(back, "back");
  recycle_all(root, {kept, back});
  root.file(kept, "newer and larger");
  // Laid down after the recycling, so it belongs to no item. SQLite would read it as part of the
  // restored back.db.
  root.file(back + "-wal", "stale");

  // Two files were handed over but three items are counted, as kept.db-wal went into the bin along
  // with kept.db. It counts as done although it is dropped together with its main file.
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 3 0\n");
  EXPECT_EQ(read_file(root.host(kept)), "newer and larger");
  EXPECT_FALSE(exists(root.host(kept + "-wal")));
  EXPECT_EQ(read_file(root.host(back)), "back");
  EXPECT_FALSE(exists(root.host(back + "-wal")));
  EXPECT_TRUE(root.names().empty());
}

// A bin whose store cannot be used keeps the run from removing anything, and says why.
TEST(RecycleStore, UnusableDatabaseRemovesNothing) {
  RecycleRoot root;
  make_dirs(root.host(paths::kRecycleDb));  // a directory where the file should be
  root.file(kDir + "/a", "a");
  log_reset_for_test();
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_FALSE(root.recycle(kDir + "/a"));
  close_batch(batch);
  EXPECT_EQ(read_file(root.host(kDir + "/a")), "a");
  EXPECT_TRUE(root.names().empty());
  EXPECT_NE(read_file(root.host(paths::kMainLog)).find("⚠️回收站无法使用"), std::string::npos);
  EXPECT_EQ(recycle_list_reply(), "OK\n");
  EXPECT_EQ(recycle_restore_reply(kPkg), "FAIL\n");
  EXPECT_EQ(recycle_purge_reply(kPkg), "FAIL\n");
  log_reset_for_test();
}

// A corrupt store is moved aside, never deleted; the run that found it removes nothing, and the
// next run uses a new store.
TEST(RecycleStore, CorruptDatabaseIsKeptAsideAndReplaced) {
  RecycleRoot root;
  std::string garbage(4096, '\x5a');
  write_file(root.host(paths::kRecycleDb), garbage);
  root.file(kDir + "/a", "a");
  log_reset_for_test();
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_FALSE(root.recycle(kDir + "/a"));
  close_batch(batch);
  EXPECT_EQ(read_file(root.host(kDir + "/a")), "a");
  std::string aside;
  for (const std::string& n : root.names("/data/adb/tidyd"))
    if (n.starts_with("recycle.db.broken-") && n.find('-', 18) == std::string::npos) aside = n;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(read_file(root.host("/data/adb/tidyd/" + aside)), garbage);
  std::string log = read_file(root.host(paths::kMainLog));
  EXPECT_NE(log.find("⚠️回收站无法使用（数据库已损坏，已移至 /data/adb/tidyd/" + aside), std::string::npos) << log;

  recycle_all(root, {kDir + "/a"});
  EXPECT_EQ(root.rows().size(), 1u);
  log_reset_for_test();
}

// A store whose index is damaged still gives its table: the new store takes those rows, so the
// items stay restorable.
TEST(RecycleStore, DamagedDatabaseGivesItsRowsToTheNewStore) {
  RecycleRoot root;
  std::vector<std::string> origins;
  for (const char* n : {"/a", "/b", "/c"}) {
    origins.push_back(kDir + n);
    root.file(origins.back(), n);
  }
  recycle_all(root, origins);
  recycle_reset_for_test();  // closed: the database is whole in its file
  std::string db = root.host(paths::kRecycleDb);
  long long page = 0, index_page = 0;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT (SELECT page_size FROM pragma_page_size),"
                       "(SELECT rootpage FROM sqlite_schema WHERE name='item_pkg')",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    page = sqlite3_column_int64(st, 0);
    index_page = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  ASSERT_GT(index_page, 1);
  {
    Fd fd(open(db.c_str(), O_WRONLY | O_CLOEXEC));
    std::string garbage(static_cast<size_t>(page), '\x5a');
    ASSERT_EQ(pwrite(fd.get(), garbage.data(), garbage.size(), (index_page - 1) * page),
              static_cast<ssize_t>(garbage.size()));
  }
  root.file(kDir + "/d", "d");
  log_reset_for_test();
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_FALSE(root.recycle(kDir + "/d"));  // the run that found the damage removes nothing
  close_batch(batch);
  std::string log = read_file(root.host(paths::kMainLog));
  EXPECT_NE(log.find("找回 3 条记录"), std::string::npos) << log;
  EXPECT_EQ(root.rows().size(), 3u);
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 3 0\n");
  for (const std::string& o : origins) EXPECT_TRUE(exists(root.host(o))) << o;
  log_reset_for_test();
}

TEST(RecycleStore, OlderStoreGetsExpiryAndItsIndex) {
  RecycleRoot root;
  make_dirs(root.host(paths::kRecycleDir));
  root.file(std::string(paths::kRecycleDir) + "/00000001f4000001", "old");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root.host(paths::kRecycleDb).c_str(), &db), SQLITE_OK);
  // The table has no expire column, and user_version is 0, as in any new SQLite file. The second
  // row has no time and no file in the bin.
  ASSERT_EQ(sqlite3_exec(db,
                         ("CREATE TABLE item(id TEXT PRIMARY KEY NOT NULL,pkg TEXT NOT NULL,"
                         "origin TEXT NOT NULL,bytes INTEGER,ts INTEGER,is_dir INTEGER);"
                         "CREATE INDEX item_pkg ON item(pkg);"
                         "INSERT INTO item VALUES('00000001f4000001','com.old','" +
                                 kDir + "/old.txt',3,8000,0);"
                         "INSERT INTO item VALUES('00000001f4000002','com.old','/x',1,0,0);")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // With the clock left at kT0, an item of time 8000 would have expired long ago; at 9000 it is
  // valid until 8000 + 172800 = 180800.
  RecycleRoot::now() = 9000;
  EXPECT_EQ(recycle_list_reply(), "OK\ncom.old 1 3 180800\n");
  std::vector<BinRow> rows = root.rows();
  // The row without a time is missing from the listing but stays in the table.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].expire, 8000 + 172800);
  EXPECT_EQ(rows[1].expire, 0);  // no time: no expiry given

  ASSERT_EQ(sqlite3_open(root.host(paths::kRecycleDb).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Reads through a connection of its own that the upgrade was written to the file: version 1 and
  // the index on expire.
  sqlite3_prepare_v2(db,
                     "SELECT (SELECT user_version FROM pragma_user_version),"
                     "(SELECT COUNT(*) FROM pragma_index_list('item') WHERE name='item_expire')",
                     -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  EXPECT_EQ(sqlite3_column_int(st, 1), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);

  EXPECT_EQ(recycle_restore_reply("com.old"), "OK 1 0\n");
  EXPECT_EQ(read_file(root.host(kDir + "/old.txt")), "old");
}

TEST(RecycleStore, OlderBinDirectoryMovesIn) {
  RecycleRoot root;
  root.file(kDir + "/a", "a");
  recycle_all(root, {kDir + "/a"});
  std::string id = root.rows().at(0).id;
  recycle_reset_for_test();  // a new process, with the item still in the old place
  make_dirs(root.host(paths::kOldRecycleDir));
  ASSERT_EQ(sh("mv '" + bin_path(root, id) + "' '" + root.host(paths::kOldRecycleDir) + "/'"), 0);
  EXPECT_EQ(recycle_restore_reply(kPkg), "OK 1 0\n");
  EXPECT_EQ(read_file(root.host(kDir + "/a")), "a");
  EXPECT_FALSE(exists(root.host(paths::kOldRecycleDir)));
}

}  // namespace
}  // namespace tidyd::test
