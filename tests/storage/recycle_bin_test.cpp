// Batches, moves into the bin, the companions of databases and the protections of recycle_entry.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/dir_reader.h"
#include "storage/recycle_origin.h"
#include "storage/recycle_fixture.h"

namespace tidyd::test {
namespace {

constexpr const char* kApp = "/data/media/0/Android/data/com.example.app";

// The package is given as a span into the origin, so in() must be handed the string it was found
// in. The empty results fix the limits: the user must be a number, "datax" is not "data", and
// names such as "bad name" or "-" are no packages. A missing leading slash or a "/proc/1/root"
// prefix does not matter.
TEST(RecycleOrigin, PackageComesFromTheAppDirectories) {
  RecycleRoot root;
  struct Case {
    const char* origin;
    const char* pkg;  // "" for none
  } cases[] = {
      {"/data/data/com.a/cache/x", "com.a"},
      {"data/data/com.a", "com.a"},
      {"/data/user/10/com.b/files", "com.b"},
      {"/data/user_de/0/com.c", "com.c"},
      {"/data/media/0/Android/data/com.d/cache", "com.d"},
      {"/data/media/0/Android/obb/com.e/main.obb", "com.e"},
      {"/storage/emulated/0/Android/data/com.f/x", "com.f"},
      {"/sdcard/Android/data/com.g/cache/y", "com.g"},
      {"/mnt/user/0/emulated/0/Android/data/com.h/a", "com.h"},
      {"/proc/1/root/data/media/0/Android/data/com.i/b", "com.i"},
      {"/data/media/0/DCIM/x.jpg", ""},
      {"/data/user/x/com.j", ""},
      {"/data/data/", ""},
      {"/data/media/0/Android/data/bad name/x", ""},
      {"/data/datax/com.k", ""},
      {"/data/data/-/x", ""},
  };
  for (const Case& c : cases) {
    std::string o = c.origin;
    recycle::PackageSpan span = recycle::origin_package(o);
    EXPECT_EQ(span.in(o), c.pkg) << o;
  }
}

// A refused open must leave no current batch, since that pointer is how other code finds the bin
// in use. Closing the last handle sets it back to null.
TEST(RecycleBatch, OpensOnlyWhenTheSwitchIsOn) {
  RecycleRoot root(false);
  RecycleBatch off;
  EXPECT_FALSE(open_batch(off));
  EXPECT_EQ(current_batch(), nullptr);
  unlink(root.host(paths::kMainSettings).c_str());
  EXPECT_FALSE(open_batch(off));  // absent means off
  root.set_switch(true);
  RecycleBatch on;
  ASSERT_TRUE(open_batch(on));
  EXPECT_NE(current_batch(), nullptr);
  close_batch(on);
  EXPECT_EQ(current_batch(), nullptr);
}

// Five entries go in and four rows come out: the pipe counts as handled but is deleted, so it has
// no row. A folder is recorded with 0 bytes, not with the size of its contents.
TEST(RecycleBatch, CommitRecordsEveryKindOfEntry) {
  RecycleRoot root;
  std::string app = kApp;
  root.file(app + "/cache/a.tmp", "12345");
  root.file(app + "/cache/tree/b/c.txt", "abc");
  root.file("/data/media/0/Download/loose.bin", "xy");
  symlink("/nowhere", root.host(app + "/link").c_str());
  mkfifo(root.host(app + "/pipe").c_str(), 0600);

  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_TRUE(root.recycle(app + "/cache/a.tmp", DT_REG));
  EXPECT_TRUE(root.recycle(app + "/cache/tree", DT_DIR));
  EXPECT_TRUE(root.recycle(app + "/link", DT_LNK));
  EXPECT_TRUE(root.recycle("/data/media/0/Download/loose.bin", DT_UNKNOWN,
                           "/data/media/0/Download/loose.bin//"));
  EXPECT_TRUE(root.recycle(app + "/pipe", DT_UNKNOWN));  // deleted, never kept
  close_batch(batch);

  for (const char* gone : {"/cache/a.tmp", "/cache/tree", "/link", "/pipe"})
    EXPECT_FALSE(exists(root.host(app + gone))) << gone;
  std::vector<BinRow> rows = root.rows();
  ASSERT_EQ(rows.size(), 4u);
  std::set<std::string> ids;
  for (const BinRow& r : rows) {
    EXPECT_EQ(r.id.size(), 16u);
    // 1700000000 is 6553f100 in hex, padded here to 11 digits. The other 5 of the 16 digits must
    // tell apart the entries of one batch, which the set of ids checks.
    EXPECT_EQ(r.id.substr(0, 11), "0006553f100");  // the batch time in hex
    EXPECT_EQ(r.ts, RecycleRoot::kT0);
    EXPECT_EQ(r.expire, RecycleRoot::kT0 + 172800);
    EXPECT_FALSE(root.item_path(r.id).empty());
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(rows[0].origin, app + "/cache/a.tmp");
  EXPECT_EQ(rows[0].bytes, 5);
  EXPECT_EQ(rows[1].is_dir, 1);
  EXPECT_EQ(rows[1].bytes, 0);
  EXPECT_EQ(rows[2].origin, app + "/link");
  EXPECT_EQ(rows[2].pkg, "com.example.app");
  EXPECT_EQ(rows[3].origin, "/data/media/0/Download/loose.bin");  // trailing "/" dropped
  EXPECT_EQ(rows[3].pkg, "");

  // Each line holds package, item count, bytes and expiry. The first line starts with a blank
  // because loose.bin has no package; the second adds 5 bytes for a.tmp and 0 for the folder and
  // the link. The expiry is 1700000000 + 172800 = 1700172800.
  EXPECT_EQ(recycle_list_reply(), "OK\n 1 2 1700172800\ncom.example.app 3 5 1700172800\n");
}

// Descriptor and name say what would be moved, the origin says where it claims to come from, and
// both are checked. Several cases therefore pair the harmless keep.txt with a bad origin, so that
// nothing but the origin can cause the refusal.
TEST(RecycleBatch, RefusesWhatMustStay) {
  RecycleRoot root;
  root.file("/data/media/0/keep.txt", "k");
  root.file("/data/adb/tidyd/log.md", "log");
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  // Entries are handed to the batch found through current_batch(), not to the local handle; the
  // last check of this test passes the handle itself, after it was closed.
  RecycleBatch& b = *current_batch();
  Fd media(open(root.host("/data/media/0").c_str(), O_RDONLY | O_DIRECTORY));
  Fd own(open(root.host("/data/adb/tidyd").c_str(), O_RDONLY | O_DIRECTORY));
  // One more than the 255 bytes Linux allows in a file name.
  std::string long_name(256, 'a');
  struct Case {
    int fd;
    const char* name;
    std::string origin;
  } cases[] = {
      {media.get(), "", "/data/media/0/x"},
      {media.get(), ".", "/data/media/0"},
      {media.get(), "..", "/data"},
      {media.get(), long_name.c_str(), "/data/media/0/" + long_name},
      {-1, "keep.txt", "/data/media/0/keep.txt"},
      {media.get(), "keep.txt", ""},
      {media.get(), "keep.txt", "/"},
      {media.get(), "keep.txt", "/data/media/0/../0/keep.txt"},
      {own.get(), "log.md", "/data/adb/tidyd/log.md"},
      {own.get(), "log.md", "/proc/1/root/data/adb/tidyd/log.md"},
      {own.get(), "recycle", "/data/adb/tidyd/recycle"},
      // A directory holding the bin would take the bin with it.
      {media.get(), "keep.txt", "/data/adb"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(recycle_entry(b, c.fd, c.name, c.origin, DT_UNKNOWN)) << c.origin;
  close_batch(batch);
  // A refusal must also leave the file in place, so false alone is not enough: both files are
  // still there and the bin has no rows.
  EXPECT_TRUE(exists(root.host("/data/media/0/keep.txt")));
  EXPECT_TRUE(exists(root.host("/data/adb/tidyd/log.md")));
  EXPECT_TRUE(root.rows().empty());
  // A closed batch takes nothing.
  EXPECT_FALSE(recycle_entry(batch, media.get(), "keep.txt", "/data/media/0/keep.txt", DT_REG));
}

// Only the main file is handed over; its -wal and -shm files follow by themselves. They have to
// travel together, because a SQLite database restored without its -wal can lose committed changes.
// Each gets its own row and id, but package and expiry match the main file's, so they are listed
// and expire together.
TEST(RecycleBatch, DatabaseCompanionsBecomeItemsOfTheirOwn) {
  RecycleRoot root;
  std::string db = std::string(kApp) + "/files/app.db";
  root.file(db, "main");
  root.file(db + "-wal", "wal!");
  root.file(db + "-shm", "shm");
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_TRUE(root.recycle(db, DT_REG));
  close_batch(batch);

  std::vector<BinRow> rows = root.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].origin, db);
  EXPECT_EQ(rows[1].origin, db + "-shm");
  EXPECT_EQ(rows[2].origin, db + "-wal");
  std::set<std::string> ids;
  for (const BinRow& r : rows) {
    EXPECT_EQ(r.pkg, "com.example.app");
    EXPECT_EQ(r.expire, rows[0].expire);
    ids.insert(r.id);
  }
  EXPECT_EQ(ids.size(), 3u);
  for (const char* s : {"", "-wal", "-shm"}) EXPECT_FALSE(exists(root.host(db + s)));

  // Restoring by package brings back all three, each with its own content, and then clears both
  // the rows and the stored items, so nothing can be restored twice.
  EXPECT_EQ(recycle_restore_reply("com.example.app"), "OK 3 0\n");
  EXPECT_EQ(read_file(root.host(db)), "main");
  EXPECT_EQ(read_file(root.host(db + "-wal")), "wal!");
  EXPECT_EQ(read_file(root.host(db + "-shm")), "shm");
  EXPECT_TRUE(root.rows().empty());
  EXPECT_TRUE(root.names().empty());
}

// A walk recycles the entries of a directory while it reads that directory on the same
// descriptor: nothing may disturb its reading, and companions are found when most of a
// directory goes.
TEST(RecycleBatch, WholeDirectoryRecycledWhileItIsRead) {
  RecycleRoot root;
  std::string dir = std::string(kApp) + "/cache";
  for (int i = 0; i < 60; ++i) root.file(dir + "/f" + std::to_string(i), "x");
  for (const char* n : {"/late.db", "/late.db-wal", "/late.db-shm"}) root.file(dir + n, n);
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  // The reader and recycle_entry share this one descriptor, and with it one directory read
  // position. Were recycle_entry to read or rewind the directory through it, the loop would skip
  // names or see them again.
  Fd fd(open(root.host(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DirReader reader(fd.get());
  int handed = 0;
  for (DirEntry e; reader.next(e);) {
    std::string_view n(e.name, e.length);
    // Companions leave with late.db, and the order of a directory is not fixed, so handing them
    // over here as well could meet a file that is already gone.
    if (n.ends_with("-wal") || n.ends_with("-shm")) continue;
    EXPECT_TRUE(recycle_entry(*current_batch(), fd.get(), e.name, dir + "/" + e.name, e.type));
    ++handed;
  }
  close_batch(batch);
  // 60 plain files and late.db make 61 calls; the two companions that follow late.db bring the
  // rows to 63.
  EXPECT_EQ(handed, 61);
  EXPECT_TRUE(root.names(dir).empty());
  EXPECT_EQ(root.rows().size(), 63u);
}

// Many threads share the 32 shards of one batch; every entry gets its own row and item.
TEST(RecycleBatch, ManyThreadsRecycleIntoOneBatch) {
  // 48 threads are more than the 32 shards, so threads can meet in one shard. Each works in its
  // own folder, which leaves the batch as the thing they contend for. 48 times 60 gives 2880
  // entries.
  RecycleRoot root;
  constexpr int kThreads = 48, kEach = 60;
  for (int t = 0; t < kThreads; ++t)
    make_dirs(root.host("/data/data/p" + std::to_string(t) + "/cache"));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      write_file(root.host("/data/data/p" + std::to_string(t) + "/cache/f" + std::to_string(i)),
                 "x");
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  std::atomic<int> moved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (root.recycle("/data/data/p" + std::to_string(t) + "/cache/f" + std::to_string(i), DT_REG))
          moved.fetch_add(1);
    });
  }
  // All threads must be finished before the batch is closed, as closing commits the rows and a
  // later entry would find no open batch.
  for (auto& th : threads) th.join();
  close_batch(batch);
  EXPECT_EQ(moved.load(), kThreads * kEach);
  std::vector<BinRow> rows = root.rows();
  EXPECT_EQ(rows.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const BinRow& r : rows) ids.insert(r.id);
  EXPECT_EQ(ids.size(), rows.size());
  // Rows and stored items must match one to one: an item without a row could not be listed, and a
  // row without an item could not be restored. The journal folder is empty because the commit has
  // taken over its contents.
  EXPECT_EQ(root.names(), ids);
  EXPECT_TRUE(root.names(paths::kRecycleJournalDir).empty());
}

// Two runs overlap: the first to finish must not end the batch the other is still using.
TEST(RecycleBatch, OverlappingRunsShareOneBatch) {
  RecycleRoot root;
  root.file("/data/data/a/cache/1", "1");
  root.file("/data/data/b/cache/2", "2");
  // The second open succeeds by joining the open batch. The pointer therefore stays set after the
  // first close, and the entry recycled before that close waits for the second one too.
  RecycleBatch first, second;
  ASSERT_TRUE(open_batch(first));
  ASSERT_TRUE(open_batch(second));
  EXPECT_TRUE(root.recycle("/data/data/a/cache/1", DT_REG));
  close_batch(first);
  ASSERT_NE(current_batch(), nullptr);
  EXPECT_TRUE(root.recycle("/data/data/b/cache/2", DT_REG));
  EXPECT_TRUE(root.rows().empty());  // committed by the last run to close
  close_batch(second);
  EXPECT_EQ(current_batch(), nullptr);
  EXPECT_EQ(root.rows().size(), 2u);
}

// A store opened while a batch is open must not take that batch's journal for a dead one.
TEST(RecycleBatch, LiveJournalIsNotReplayed) {
  RecycleRoot root;
  root.file("/data/data/a/cache/1", "1");
  RecycleBatch batch;
  ASSERT_TRUE(open_batch(batch));
  EXPECT_TRUE(root.recycle("/data/data/a/cache/1", DT_REG));
  // The list opens the store while the journal is still being written. The moved file must not
  // show yet; if the journal were replayed here, it would be listed before its batch had
  // committed.
  EXPECT_EQ(recycle_list_reply(), "OK\n");
  close_batch(batch);
  // Once closed, the same entry appears: package a, one item, one byte.
  EXPECT_EQ(recycle_list_reply(), "OK\na 1 1 1700172800\n");
}

TEST(RecycleBatch, HandleDroppedWhileOpenCommits) {
  RecycleRoot root;
  root.file("/data/data/a/cache/1", "1");
  {
    // No close_batch here: leaving the scope destroys the handle, which must commit as a close
    // does, so that an early return in a caller does not strand files already moved into the bin.
    RecycleBatch batch;
    ASSERT_TRUE(open_batch(batch));
    EXPECT_TRUE(root.recycle("/data/data/a/cache/1", DT_REG));
  }
  EXPECT_EQ(current_batch(), nullptr);
  EXPECT_EQ(root.rows().size(), 1u);
}

}  // namespace
}  // namespace tidyd::test
