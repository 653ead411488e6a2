// Attacks on the fragment scan: exclusions inside the folders it empties, links and special
// files among the names it matches.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "storage/private_mounts.h"
#include "storage/recycle_bin.h"
#include "storage/rule_engine.h"
#include "storage/scan_task.h"
#include "storage/clean_fixture.h"
#include "storage/recycle_fixture.h"

namespace tidyd {
namespace {

using test::CleanRoot;

uint32_t scan(const std::vector<std::string>& texts, const std::vector<std::string>& exclusions) {
  std::vector<ScanRule> rules;
  for (const std::string& t : texts) rules.push_back(*parse_scan_rule(t));
  ExclusionSet ex;
  ex.add_all(exclusions);
  return run_scan_jobs(plan_scan(rules), ex);
}

// An excluded path inside a folder the scan empties stays, whatever spelling the exclusion
// uses; the rest of the folder goes.
TEST(SafetyScan, ExcludedPathsInsideAnEmptiedFolderStay) {
  for (const char* exclusion : {"/sdcard/Android/data/com.x/cache/offline",
                                "/storage/emulated/0/Android/data/com.x/cache/offline/",
                                "/proc/1/root/data/media/0/Android/data/com.x/cache/offline",
                                "/data/media/0/Android/data/com.x/cache/offline/map.bin"}) {
    CleanRoot root;
    root.lay_out({"~/Android/data/com.x/cache/offline/map.bin", "~/Android/data/com.x/cache/t1",
                  "~/Android/data/com.x/cache/sub/t2", "~/Android/data/com.z/cache/t3"});
    EXPECT_EQ(scan({"/sdcard/Android/data+dir+cache"}, {exclusion}), 4u) << exclusion;
    EXPECT_TRUE(root.has("~/Android/data/com.x/cache/offline/map.bin")) << exclusion;
    EXPECT_FALSE(root.has("~/Android/data/com.x/cache/t1")) << exclusion;
    EXPECT_FALSE(root.has("~/Android/data/com.x/cache/sub")) << exclusion;
    EXPECT_FALSE(root.has("~/Android/data/com.z/cache/t3")) << exclusion;
  }
}

// With the recycle bin on, a matched folder goes into the bin whole: one that holds an excluded
// path stays where it is, for the scan and for the rules alike.
TEST(SafetyScan, FolderHoldingAnExcludedPathIsNotRecycledWhole) {
  for (bool by_rule : {false, true}) {
    test::RecycleRoot root;
    root.file("/data/media/0/Android/data/com.x/cache/offline/map.bin", "x");
    root.file("/data/media/0/Android/data/com.x/cache/t1", "x");
    root.file("/data/media/0/Android/data/com.z/cache/t3", "x");
    std::vector<std::string> exclusions = {"/sdcard/Android/data/com.x/cache/offline"};
    RecycleBatch batch;
    open_batch(batch);
    ASSERT_NE(current_batch(), nullptr);
    uint32_t n = 0;
    if (by_rule) {
      std::vector<std::string> rules = {"/sdcard/Android/data/*/cache"};
      PatternList forced, ordinary{{}, &rules};
      ExclusionSet ex;
      ex.add_all(exclusions);
      n = run_rules(forced, ordinary, ex);
    } else {
      n = scan({"/sdcard/Android/data+dir+cache"}, exclusions);
    }
    close_batch(batch);
    EXPECT_EQ(n, 1u) << by_rule;
    EXPECT_TRUE(test::exists(root.host("/data/media/0/Android/data/com.x/cache/offline/map.bin"))) << by_rule;
    EXPECT_FALSE(test::exists(root.host("/data/media/0/Android/data/com.z/cache"))) << by_rule;
  }
}

// A matched folder that is a link is not emptied through it; matched special files are unlinked
// without being opened.
TEST(SafetyScan, LinksAndSpecialFilesAmongMatchedNames) {
  CleanRoot root;
  root.lay_out({"/outside/cache/keep", "~/s/cache -> " + root.host("/outside/cache"), "~/s/real/cache/c"});
  ASSERT_EQ(mkfifo(root.host("/data/media/0/s/p.tmp").c_str(), 0644), 0);
  EXPECT_EQ(scan({"/sdcard/s+dir+cache", "/sdcard/s+file+*.tmp"}, {}), 2u);  // c and the FIFO
  EXPECT_TRUE(root.has("/outside/cache/keep"));
  EXPECT_TRUE(root.has("~/s/cache"));  // a link is a file to the scan, and "dir" admits none
  EXPECT_FALSE(root.has("~/s/p.tmp"));
  EXPECT_FALSE(root.has("~/s/real/cache/c"));
}

// A file system mounted inside a folder the scan empties, or mounted as that folder, keeps its
// files.
TEST(SafetyScan, EmptyingStaysOnTheFolderOwnMount) {
  REQUIRE_PRIVATE_MOUNTS();
  CleanRoot root;
  root.lay_out({"/outside/keep", "/vol/v.txt", "~/s/a/cache/f", "~/s/a/cache/bind/", "~/s/b/cache/"});
  std::string s = root.host("/data/media/0/s");
  std::vector<std::string> mounted;
  for (auto [from, to] : {std::pair{"/outside", "/a/cache/bind"}, std::pair{"/vol", "/b/cache"}}) {
    if (mount(root.host(from).c_str(), (s + to).c_str(), nullptr, MS_BIND, nullptr) == 0) mounted.push_back(s + to);
  }
  uint32_t n = mounted.size() == 2 ? scan({"/sdcard/s+dir+cache"}, {}) : 0;
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  ASSERT_EQ(mounted.size(), 2u);
  EXPECT_EQ(n, 1u);  // a/cache/f
  EXPECT_TRUE(root.has("/outside/keep"));
  EXPECT_TRUE(root.has("/vol/v.txt"));
  EXPECT_FALSE(root.has("~/s/a/cache/f"));
}

}  // namespace
}  // namespace tidyd
