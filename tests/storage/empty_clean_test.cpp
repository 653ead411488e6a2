/*
 * Tests the removal of empty files and folders at two levels. The EmptyClean tests call
 * clean_empty on a small tree, ~/t, in six modes: bin on or off, each with one thread, a team, or
 * a team whose threads cannot start. The expected results are the same in all six. The EmptyTask
 * tests run the whole task over the shared storage and check its exclusions, log line, stats,
 * protected folders and restoring. Settings and processor limits must be in place before the batch
 * is opened and the walk begins.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "core/stats.h"
#include "storage/clean_fixture.h"
#include "storage/empty_clean.h"
#include "storage/recycle_bin.h"
#include "storage/rule_files.h"
#include "storage/watchdog.h"

namespace tidyd {
namespace {

using test::CleanRoot;

// Uses lstat, so a link counts as present even when its target is gone. The link cases need this:
// one target never exists, and the other is removed by the walk.
bool lexists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// How a tree is cleaned: by one thread, by a team, or by a team whose helper threads cannot start
// (its shares then run one after the other on the caller).
enum Walk { kAlone, kTeam, kTeamWithoutThreads };

// One tree below ~/t, cleaned with the bin on and off, in each of the three ways.
class EmptyClean : public ::testing::TestWithParam<std::tuple<bool, int>> {
 protected:
  void SetUp() override {
    set_watchdog_enabled_for_test(false);
    log_reset_for_test();
    recycle_reset_for_test();
    const bool bin = std::get<0>(GetParam());
    set_processor_count_for_test(std::get<1>(GetParam()) == kAlone ? 1 : 8);
    if (std::get<1>(GetParam()) == kTeamWithoutThreads) set_thread_start_limit_for_test(0);
    // Written before open_batch, whose result must agree with this setting; a mismatch stops the
    // test here.
    test::write_file(root.host(std::string(paths::kMainSettings)), bin ? "回收站=1\n" : "回收站=0\n");
    ASSERT_EQ(open_batch(batch), bin);
  }
  void TearDown() override {
    set_processor_count_for_test(0);
    // SetUp sets this limit in one mode only, so without undoing it here the limit of 0 would
    // carry over into the modes that expect real threads.
    set_thread_start_limit_for_test(-1);
    close_batch(batch);
    recycle_reset_for_test();
    // Only one test installs this hook; left in place, it would go on changing folders in later
    // tests.
    set_before_folder_removal_for_test(nullptr);
    log_reset_for_test();
  }
  // "~/path" an empty file, "~/path/" a folder, "~/path -> target" a link, "~/path = text" a
  // file holding text, "~/path |" a FIFO.
  void lay_out(const std::vector<std::string>& specs) {
    for (std::string s : specs) {
      // Drops the "~" and cuts at the first space: "~/t/p/pipe |" gives "/t/p/pipe" below the
      // storage root. Without a space the count is huge and substr takes the rest. Paths in specs
      // therefore cannot contain spaces.
      std::string host = root.host("/data/media/0" + s.substr(1, s.find(' ') - 1));
      if (s.find(" = ") != std::string::npos || s.find(" -> ") != std::string::npos) {
        // CleanRoot writes its own single "x" whatever follows " = "; what matters to these tests
        // is that the file is not empty.
        root.lay_out({s.find(" = ") != std::string::npos ? s.substr(0, s.find(" = ")) : s});
      } else if (s.ends_with(" |")) {
        test::make_dirs(host.substr(0, host.rfind('/')));
        mkfifo(host.c_str(), 0644);
      } else if (s.back() == '/') {
        test::make_dirs(host);
      } else {
        test::make_dirs(host.substr(0, host.rfind('/')));
        // Plain paths are written here and not through CleanRoot, which would give them content.
        test::write_file(host, "");
      }
    }
  }
  // Takes exclusions one per line; the added newline makes the loop store the last one too.
  EmptyCounts clean(const std::string& exclusions = {}) {
    ExclusionSet ex;
    std::string line;
    for (char c : exclusions + "\n")
      if (c == '\n') ex.add(line), line.clear();
      else line += c;
    EmptyCounts counts;
    // The result is true when the root ends up empty, so a tree cleaned through this helper must
    // leave something behind in ~/t.
    EXPECT_FALSE(clean_empty(std::string(paths::kEmptyRoot) + "/t", counts, ex));
    return counts;
  }
  bool has(const std::string& p) { return lexists(root.host("/data/media/0" + p.substr(1))); }

  CleanRoot root;
  RecycleBatch batch;
};

TEST_P(EmptyClean, RemovesWhatIsEmptyAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::vector<std::string> tree;
    const char* exclusions;
    // Expected removals. In the first case e.txt is the one file, and a and a/sub are the two
    // folders; ~/t itself is never counted.
    int files, dirs;
    std::vector<std::string> gone, kept;
  };
  // A kept entry holds all folders above it: with x/y/keep excluded, e2 goes but y and x stay, so
  // no folder is counted. Name exclusions ignore case, as "keep" also saves Keep. In the database
  // case three of the four files are empty, and still nothing goes.
  const std::vector<Case> cases = {
      {"a folder of an empty file and an empty folder goes whole",
       {"~/t/a/e.txt", "~/t/a/sub/", "~/t/keep = x"}, "", 1, 2, {"~/t/a"}, {"~/t/keep"}},
      {"a file with content keeps its folder; its empty neighbours go",
       {"~/t/k/data.bin = x", "~/t/k/e", "~/t/k/d/"}, "", 1, 1, {"~/t/k/e", "~/t/k/d"}, {"~/t/k/data.bin"}},
      {"links are never removed nor followed, and keep their folder",
       {"~/t/l/dangling -> /nowhere", "~/t/l/up -> ../target", "~/t/target/e", "~/t/stay = x"}, "", 1, 1,
       {"~/t/target"}, {"~/t/l/dangling", "~/t/l/up"}},
      {"a FIFO keeps its folder", {"~/t/p/pipe |", "~/t/p/e"}, "", 1, 0, {"~/t/p/e"}, {"~/t/p/pipe"}},
      {"an excluded folder stays, and every folder above it",
       {"~/t/x/y/keep/e", "~/t/x/y/e2"}, "/sdcard/t/x/y/keep", 1, 0, {"~/t/x/y/e2"}, {"~/t/x/y/keep/e"}},
      {"a name exclusion keeps files and folders that contain it",
       {"~/t/n/my_keep.txt", "~/t/n/Keep/", "~/t/n/e"}, "keep", 1, 0, {"~/t/n/e"},
       {"~/t/n/my_keep.txt", "~/t/n/Keep"}},
      {"an excluded file keeps its folder",
       {"~/t/f/marker", "~/t/f/e"}, "/sdcard/t/f/marker", 1, 0, {"~/t/f/e"}, {"~/t/f/marker"}},
      {"an empty database whose pages are in its log stays with the log",
       {"~/t/db/main.db", "~/t/db/main.db-wal = x", "~/t/db/old.db", "~/t/db/old.db-journal"}, "", 0, 0, {},
       {"~/t/db/main.db", "~/t/db/main.db-wal", "~/t/db/old.db", "~/t/db/old.db-journal"}},
      {"many folders side by side are all cleaned", {}, "", 64, 128, {"~/t/w/3", "~/t/w/63"}, {"~/t/w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so the previous tree is cleared first to keep its files out of the
    // counts.
    test::sh("rm -rf '" + root.host("/data/media/0/t") + "'");
    lay_out(c.tree);
    // A case without a tree stands for the wide one: 64 folders, each with deep/e, give 64 files
    // and 2 x 64 = 128 folders. The file w/keep holds w itself in place.
    if (c.tree.empty()) {
      for (int i = 0; i < 64; ++i) lay_out({"~/t/w/" + std::to_string(i) + "/deep/e"});
      lay_out({"~/t/w/keep = x"});
    }
    EmptyCounts n = clean(c.exclusions);
    EXPECT_EQ(n.files, c.files);
    EXPECT_EQ(n.dirs, c.dirs);
    for (const std::string& p : c.gone) EXPECT_FALSE(has(p)) << p;
    for (const std::string& p : c.kept) EXPECT_TRUE(has(p)) << p;
    EXPECT_TRUE(has("~/t"));
  }
}

TEST_P(EmptyClean, TheRootStaysEvenWhenItEndsUpEmpty) {
  lay_out({"~/t/e", "~/t/d/"});
  ExclusionSet ex;
  EmptyCounts n;
  // Called directly, because clean() expects false and this tree leaves nothing behind. Only d is
  // counted as a folder, not the root.
  EXPECT_TRUE(clean_empty(std::string(paths::kEmptyRoot) + "/t", n, ex));
  EXPECT_EQ(n.files, 1);
  EXPECT_EQ(n.dirs, 1);
  EXPECT_TRUE(has("~/t"));
}

TEST_P(EmptyClean, ADeepTreeIsCleanedDownToTheDepthLimitOnly) {
  std::string p = "~/t";
  for (int level = 1; level <= 60; ++level) {
    p += "/l" + std::to_string(level);
    // Each level gets its own empty file, so the number of files removed equals the number of
    // levels reached.
    lay_out({p + "/e"});
  }
  EmptyCounts n = clean();
  EXPECT_EQ(n.files, kEmptyMaxDepth);
  // The files below the limit stay and hold the whole chain of folders above them. This works only
  // while kEmptyMaxDepth is less than 60.
  EXPECT_EQ(n.dirs, 0);
  std::string at = "~/t";
  for (int level = 1; level <= 60; ++level) {
    at += "/l" + std::to_string(level);
    EXPECT_EQ(has(at + "/e"), level > kEmptyMaxDepth) << level;
    EXPECT_TRUE(has(at)) << level;
  }
}

// What happens to a folder between its listing and its removal: one gains a file, one is
// replaced by a link to a folder with content.
std::string g_root;
// Called with the device path just before a folder is removed. It acts on two folder names and
// leaves the others alone; g_root must be set before the walk starts.
void change_folder(const std::string& device) {
  std::string t = g_root + "/data/media/0/t";
  if (device.ends_with("/grows")) test::write_file(t + "/grows/new.txt", "n");
  if (device.ends_with("/swapped")) {
    rmdir((t + "/swapped").c_str());
    // The target is relative, so the link leads to ~/t/kept, whose file would be lost if the
    // removal followed it.
    symlink("kept", (t + "/swapped").c_str());
  }
}

TEST_P(EmptyClean, AFolderThatChangesDuringTheWalkLosesNothing) {
  g_root = root.dir();
  lay_out({"~/t/grows/e", "~/t/kept/file = x", "~/t/swapped/"});
  set_before_folder_removal_for_test(change_folder);
  EmptyCounts n = clean();
  // The one file is grows/e, removed before new.txt appears. Neither folder is counted, since one
  // is no longer empty and the other is now a link.
  EXPECT_EQ(n.files, 1);
  EXPECT_EQ(n.dirs, 0);
  EXPECT_TRUE(has("~/t/grows/new.txt"));
  EXPECT_TRUE(has("~/t/swapped"));
  EXPECT_TRUE(has("~/t/kept/file"));
}

std::string mode_name(const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
  // Indexed by the Walk value, so the order must match the enum. Names have letters only, as test
  // names may not contain spaces or dashes.
  const char* walk[] = {"Alone", "Team", "TeamWithoutThreads"};
  return std::string(std::get<0>(info.param) ? "BinOn" : "BinOff") + walk[std::get<1>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Modes, EmptyClean,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(kAlone, kTeam, kTeamWithoutThreads)),
                         mode_name);

class EmptyTask : public ::testing::Test {
 protected:
  void SetUp() override {
    set_watchdog_enabled_for_test(false);
    log_reset_for_test();
    recycle_reset_for_test();
    // This file has content, so its folders stay and add nothing to the counts below.
    root.lay_out({"~/Android/data/com.a/files/keep.dat"});
  }
  void TearDown() override {
    recycle_reset_for_test();
    log_reset_for_test();
  }
  CleanRoot root;
};

TEST_F(EmptyTask, LogsCountsAndHonoursOnlyTheUsersExclusions) {
  root.lay_out({"~/Download/", "~/DCIM/Camera/"});  // what the built-in exclusions would keep
  test::make_dirs(root.host("/data/media/0/Music"));
  test::write_file(root.host("/data/media/0/Music/e"), "");
  test::write_file(root.host(std::string(paths::kExcludeFile)), "/sdcard/Music\n");
  // The exclusions file was written just above and must be loaded before the task runs, or Music/e
  // would not be protected.
  reload_rule_files();
  int files = std::atoi(stats_get("empty_files").c_str());
  int dirs = std::atoi(stats_get("empty_dirs").c_str());
  run_empty_task();
  EXPECT_FALSE(root.has("~/Download"));
  EXPECT_FALSE(root.has("~/DCIM"));
  EXPECT_TRUE(root.has("~/Music/e"));
  EXPECT_TRUE(root.has("/data/media/0"));
  std::string log = test::read_file(root.host(std::string(paths::kMainLog)));
  EXPECT_NE(log.find("🏔空文件夹和空文件清理\n"), std::string::npos);
  // The three folders are Download, DCIM/Camera and DCIM, which is empty once Camera has gone. The
  // excluded Music/e accounts for the 0 files.
  EXPECT_NE(log.find("✅ 本次空文件清理完成 - 空文件: 0个, 空文件夹: 3个\n"), std::string::npos) << log;
  EXPECT_EQ(std::atoi(stats_get("empty_files").c_str()), files);
  EXPECT_EQ(std::atoi(stats_get("empty_dirs").c_str()), dirs + 3);
}

TEST_F(EmptyTask, AndroidsOwnFoldersAndTheBinsStoreStay) {
  root.lay_out({"~/Android/obb/", "~/Android/media/", "~/Android/data/com.b/cache/", "~/Android/data/com.b/files/x/"});
  test::make_dirs(root.host("/data/media/0/Android/data/com.b/files"));
  test::write_file(root.host("/data/media/0/Android/data/com.b/files/e"), "");
  std::string store = "/data/media/0/" + std::string(paths::kSharedRecycleDir);
  test::make_dirs(root.host(store + "/0123456789abcdef"));
  test::write_file(root.host(store + "/fedcba9876543210"), "");  // an empty file kept in the bin
  run_empty_task();
  // com.b loses both its folders and is then empty, yet the package folder itself stays.
  for (const char* kept : {"~/Android/obb", "~/Android/media", "~/Android/data/com.b"}) EXPECT_TRUE(root.has(kept)) << kept;
  EXPECT_TRUE(root.has(store + "/0123456789abcdef"));
  EXPECT_TRUE(root.has(store + "/fedcba9876543210"));
  for (const char* gone : {"~/Android/data/com.b/cache", "~/Android/data/com.b/files"}) EXPECT_FALSE(root.has(gone)) << gone;
}

TEST_F(EmptyTask, WithTheBinOnRemovedEntriesCanBeRestored) {
  test::write_file(root.host(std::string(paths::kMainSettings)), "回收站=1\n");
  test::make_dirs(root.host("/data/media/0/Notes"));
  test::write_file(root.host("/data/media/0/Notes/todo.txt"), "");
  run_empty_task();
  EXPECT_FALSE(root.has("~/Notes"));
  // Notes belongs to no app's folder, and its entries are restored under "-" instead of a package
  // name.
  EXPECT_EQ(recycle_restore_reply("-").rfind("OK ", 0), 0u);
  EXPECT_TRUE(root.has("~/Notes/todo.txt"));
}

TEST_F(EmptyTask, NothingHappensBeforeStorageIsReady) {
  test::sh("rm -rf '" + root.host("/data/media/0/Android") + "'");
  root.lay_out({"~/Empty/"});
  run_empty_task();
  EXPECT_TRUE(root.has("~/Empty"));
}

}  // namespace
}  // namespace tidyd
