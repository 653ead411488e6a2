#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "core/fd.h"
#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "storage/remove.h"
#include "storage/rule_engine.h"
#include "storage/rule_files.h"
#include "support/test_support.h"
#include "storage/clean_fixture.h"

namespace tidyd {
namespace {

using test::CleanRoot;

// Returns what run_rules counts as removed, where a directory taken whole counts once. The pattern
// lists hold pointers to the caller's vectors, so these must live until run_rules returns;
// temporaries in a call do. Forced patterns go first, ordinary rules second, and swapping them
// would let ordinary rules bypass the exclusions.
uint32_t clean(const std::vector<std::string>& rules, const std::vector<std::string>& exclusions = {},
               const std::vector<std::string>& forced = {}) {
  PatternList f{{}, &forced};
  PatternList o{{}, &rules};
  ExclusionSet ex;
  ex.add_all(exclusions);
  return run_rules(f, o, ex);
}

TEST(RuleWalk, DirectoryGoesWholeAndSlashStarEmptiesIt) {
  for (bool star : {false, true}) {
    CleanRoot root;
    root.lay_out({"~/Android/data/x/cache/a", "~/Android/data/x/cache/b/c", "~/Android/data/x/files/keep"});
    std::string rule = "/sdcard/Android/data/x/cache";
    EXPECT_EQ(clean({star ? rule + "/*" : rule}), star ? 2u : 1u);
    EXPECT_EQ(root.has("~/Android/data/x/cache"), star);
    EXPECT_FALSE(root.has("~/Android/data/x/cache/a"));
    EXPECT_TRUE(root.has("~/Android/data/x/files/keep"));
  }
}

// Literal-only nodes are served by name, mixed ones by listing; both must agree on what goes.
TEST(RuleWalk, LiteralWildcardAndCaseInsensitiveRules) {
  // The rows spell the same storage as /sdcard, /storage/emulated/0 or /mnt/user/0/emulated/0. A
  // wildcard must match the whole name and stays within one component, so *.TMP takes B.Tmp but
  // neither a.tmpx nor sub/c.tmp. A leading "!" inverts the component: !*.keep takes x.log and
  // leaves a.keep.
  struct Case {
    const char* rule;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  } cases[] = {
      {"/sdcard/Download/*.TMP", {"~/Download/a.tmp", "~/Download/B.Tmp"}, {"~/Download/a.tmpx", "~/Download/sub/c.tmp"}},
      {"/storage/emulated/0/Android/data/*/cache", {"~/Android/data/p1/cache"}, {"~/Android/data/p1/files"}},
      {"/sdcard/Android/data/p1/files/!*.keep", {"~/Android/data/p1/files/x.log"}, {"~/Android/data/p1/files/a.keep"}},
      {"/mnt/user/0/emulated/0/Android/data/p?/files/*.log", {"~/Android/data/p1/files/x.log"}, {"~/Android/data/p1/files/a.keep"}},
      {"/sdcard/Android/data/p2/Cache/f", {"~/Android/data/p2/Cache/f"}, {"~/Android/data/p2/Cache"}},
      {"data/media/0/Android/data/p1/cache", {}, {"~/Android/data/p1/cache"}},  // relative: not from here
  };
  for (const Case& c : cases) {
    CleanRoot root;
    root.lay_out({"~/Download/a.tmp", "~/Download/B.Tmp", "~/Download/a.tmpx", "~/Download/sub/c.tmp",
                  "~/Android/data/p1/cache/x", "~/Android/data/p2/Cache/f", "~/Android/data/p1/files/x.log",
                  "~/Android/data/p1/files/a.keep"});
    // Comparing the count with the size of the list also catches a removal that no row mentions.
    // It works because each entry in gone is removed, and counted, as one unit.
    EXPECT_EQ(clean({c.rule}), c.gone.size()) << c.rule;
    for (const char* g : c.gone) EXPECT_FALSE(root.has(g)) << c.rule << ": " << g;
    for (const char* k : c.kept) EXPECT_TRUE(root.has(k)) << c.rule << ": " << k;
  }
}

TEST(RuleWalk, ExclusionsProtectOrdinaryRulesButNotForcedOnes) {
  struct Case {
    std::vector<std::string> rules, exclusions, forced;
    std::vector<const char*> gone, kept;
  } cases[] = {
      // A name exclusion protects every path containing it, in any case.
      {{"/sdcard/*/x.tmp", "/sdcard/*/*/x.tmp"}, {"DCIM"}, {}, {"~/Other/x.tmp", "~/Docs/x.tmp", "~/DocsOld/x.tmp"},
       {"~/dcim/x.tmp", "~/Other/dcim2/x.tmp"}},
      // A path exclusion protects itself and below, not a sibling sharing its first letters.
      {{"/sdcard/*/x.tmp"}, {"/storage/emulated/0/Docs"}, {}, {"~/DocsOld/x.tmp", "~/Other/x.tmp", "~/dcim/x.tmp"},
       {"~/Docs/x.tmp"}},
      {{"/sdcard/Docs"}, {"/sdcard/Docs"}, {}, {}, {"~/Docs/x.tmp"}},
      // Forced patterns ignore exclusions; ordinary ones under the same directory do not.
      {{"/sdcard/dcim/x.tmp"}, {"dcim"}, {"/sdcard/dcim/.thumbnails"}, {"~/dcim/.thumbnails"}, {"~/dcim/x.tmp"}},
      {{}, {"/sdcard/Other"}, {"/sdcard/Other/*.tmp"}, {"~/Other/x.tmp"}, {"~/Other/dcim2"}},
      // An exclusion with "." or ".." components names something else: it is dropped.
      {{"/sdcard/Other/x.tmp"}, {"/sdcard/Other/.."}, {}, {"~/Other/x.tmp"}, {}},
  };
  for (const Case& c : cases) {
    CleanRoot root;
    root.lay_out({"~/dcim/x.tmp", "~/dcim/.thumbnails/t1", "~/Other/x.tmp", "~/Other/dcim2/x.tmp",
                  "~/Docs/x.tmp", "~/DocsOld/x.tmp"});
    // Labels failures with the first pattern of the row, so a row needs at least one ordinary or
    // forced pattern; with both lists empty, forced[0] would read past the end.
    std::string what = c.rules.empty() ? c.forced[0] : c.rules[0];
    // A forced directory counts once as well: .thumbnails holds t1 but adds 1, while the excluded
    // x.tmp beside it adds nothing.
    EXPECT_EQ(clean(c.rules, c.exclusions, c.forced), c.gone.size()) << what;
    for (const char* g : c.gone) EXPECT_FALSE(root.has(g)) << what << ": " << g;
    for (const char* k : c.kept) EXPECT_TRUE(root.has(k)) << what << ": " << k;
  }
}

TEST(RuleWalk, DatabaseTakesItsCompanionsAlong) {
  CleanRoot root;
  root.lay_out({"~/d/a.db", "~/d/a.db-wal", "~/d/a.db-shm", "~/d/a.db-journal", "~/d/b.DB", "~/d/b.DB-wal",
                "~/d/c.sqlite", "~/d/c.sqlite-journal", "~/d/other-wal"});
  // Only the databases are counted: 3, although four companions go too, three of a.db and one of
  // c.sqlite. The rule for b.DB takes that file but leaves b.DB-wal, and other-wal stays because
  // it has no database beside it.
  EXPECT_EQ(clean({"/sdcard/d/a.db", "/sdcard/d/b.DB", "/sdcard/d/*.sqlite"}), 3u);
  EXPECT_EQ(root.entries("/data/media/0/d"),
            (std::set<std::string>{"/data/media/0/d/b.DB-wal", "/data/media/0/d/other-wal"}));
}

// A link inside the tree that points out of it, to a folder holding a file a rule would match,
// is never followed: not by a listing walk, a by-name walk, nor by the removal of a tree.
TEST(RuleWalk, SymbolicLinksAreNeverFollowed) {
  CleanRoot root;
  // Link targets are resolved by the real file system, so they need the host path; a plain
  // /outside would point outside the test's root.
  std::string outside = root.host("/outside");
  root.lay_out({"/outside/junk.tmp", "/outside/sub/junk.tmp", "~/Android/data/evil -> " + outside,
                "~/Android/data/pkg/cache/link -> " + outside, "~/Android/data/pkg/cache/f",
                "~/Android/data/pkg/files/file.tmp -> " + outside + "/junk.tmp",
                "~/Android/data/pkg/files/ok.tmp"});
  // Only literal names: served by name, without listing.
  EXPECT_EQ(clean({"/sdcard/Android/data/evil/junk.tmp", "/sdcard/Android/data/evil/sub",
                   "/sdcard/Android/data/pkg/cache"}),
            1u);  // cache, as a tree holding the link
  // Wildcards: served by listing.
  EXPECT_EQ(clean({"/sdcard/Android/data/*/junk.tmp", "/sdcard/Android/data/*/sub/*",
                   "/sdcard/Android/data/pkg/files/*.tmp"}),
            2u);  // the link file.tmp itself and ok.tmp
  EXPECT_TRUE(root.has("/outside/junk.tmp"));
  EXPECT_TRUE(root.has("/outside/sub/junk.tmp"));
  // The rules name entries beyond this link, not the link itself, so it must still be there after
  // both runs.
  EXPECT_TRUE(root.has("~/Android/data/evil"));
  EXPECT_FALSE(root.has("~/Android/data/pkg/cache"));
  EXPECT_FALSE(root.has("~/Android/data/pkg/files/file.tmp"));

  // remove_tree called directly on a directory whose child is such a link.
  root.lay_out({"~/t/a/b/link -> " + outside, "~/t/a/b/f", "~/t/a/c/"});
  // remove_tree takes an open parent directory and a name inside it, so the descriptor is for the
  // storage root and not for t.
  int fd = open(root.host("/data/media/0").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(remove_tree(fd, "t"));
  close(fd);
  EXPECT_FALSE(root.has("~/t"));
  EXPECT_TRUE(root.has("/outside/junk.tmp"));
}

// The same tree cleaned by one thread and by a team of sixteen loses the same entries, with and
// without exclusions (a team worker carries a directory's exclusion into the folders it queues).
TEST(RuleWalk, OneWorkerAndSixteenRemoveTheSameEntries) {
  std::vector<std::string> specs;
  for (int p = 0; p < 60; ++p) {
    std::string pkg = "~/Android/data/com.app" + std::to_string(p);
    for (int f = 0; f < 55; ++f) specs.push_back(pkg + "/cache/c" + std::to_string(f));
    specs.push_back(pkg + "/files/keep.txt");
    // The name depends on p modulo 7, so com.app4 gets t4.tmp and com.app11 gets t4.tmp too.
    specs.push_back(pkg + "/files/t" + std::to_string(p % 7) + ".tmp");
    specs.push_back(pkg + "/files/log/" + std::to_string(p) + ".log");
    specs.push_back(pkg + "/files/deep/a/b/c/d/e/old.tmp");
  }
  for (int f = 0; f < 70; ++f) specs.push_back("~/Download/d" + std::to_string(f) + (f % 3 ? ".tmp" : ".pdf"));
  std::vector<std::string> rules = {"/sdcard/Android/data/*/files/*.tmp", "/sdcard/Download/*.tmp",
                                    "/sdcard/Android/data/*/files/log",
                                    "/sdcard/Android/data/*/files/deep/*/*/*/*/*/*.tmp"};
  // Even packages have their cache emptied entry by entry, and every fourth from 1 loses the
  // folder whole. The two groups don't overlap, so no cache is counted twice; packages 3, 7, 11
  // and so on keep theirs.
  for (int p = 0; p < 60; p += 2) rules.push_back("/sdcard/Android/data/com.app" + std::to_string(p) + "/cache/*");
  for (int p = 1; p < 60; p += 4) rules.push_back("/sdcard/Android/data/com.app" + std::to_string(p) + "/cache");
  const std::vector<std::string> exclusion_sets[] = {
      {},
      {"/sdcard/Android/data/com.app4", "/sdcard/Android/data/com.app9/files/deep/a/b", "d7.tmp",
       "/sdcard/Android/data/com.app14/cache/c3"},
  };

  // The processor count is the same for both runs, leaving the share limit as the only setting
  // that differs between them.
  set_processor_count_for_test(16);
  for (const std::vector<std::string>& exclusions : exclusion_sets) {
    std::set<std::string> removed[2];
    uint32_t counts[2];
    for (int run = 0; run < 2; ++run) {
      set_walk_share_limit_for_test(run == 0 ? 1 : 16);
      CleanRoot root;
      root.lay_out(specs);
      std::set<std::string> before = root.entries();
      counts[run] = clean(rules, exclusions);
      std::set<std::string> after = root.entries();
      // Comparing removed entries shows which files differ, where equal counts alone could hide
      // one file swapped for another. set_difference needs sorted ranges, which std::set provides.
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                          std::inserter(removed[run], removed[run].end()));
      // The exclusions work at different depths: a whole package, a folder with the match four
      // levels further down, a bare name, and a single file. In com.app14 the rule empties cache,
      // so c3 stays while its neighbour c4 goes.
      if (!exclusions.empty()) {
        EXPECT_TRUE(root.has("~/Android/data/com.app4/files/t4.tmp"));
        EXPECT_TRUE(root.has("~/Android/data/com.app9/files/deep/a/b/c/d/e/old.tmp"));
        EXPECT_TRUE(root.has("~/Download/d7.tmp"));
        EXPECT_TRUE(root.has("~/Android/data/com.app14/cache/c3"));
        EXPECT_FALSE(root.has("~/Android/data/com.app14/cache/c4"));
      }
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(removed[0], removed[1]);
    if (exclusions.empty()) {
      // In order: one .tmp per package, 46 of the 70 downloads (24 have f divisible by 3 and are
      // .pdf), 60 log folders, 55 cache entries in each of 30 even packages, 15 whole caches, and
      // 60 old.tmp files.
      EXPECT_EQ(counts[0], 60u + 46u + 60u + 30u * 55u + 15u + 60u);
    }
  }
  // Both overrides would otherwise carry over into later tests in the same process.
  set_walk_share_limit_for_test(0);
  set_processor_count_for_test(0);
}

TEST(RuleFiles, CrlfBlanksAndCommentsGiveTheCleanList) {
  std::vector<std::string> clean_list = {"/sdcard/a", "/sdcard/b c", "x"};
  EXPECT_EQ(parse_rule_lines("/sdcard/a\n/sdcard/b c\nx\n"), clean_list);
  // Blanks around a line are trimmed before the check for "#", so an indented comment is dropped
  // too, while the space inside "b c" stays. The last line counts without a newline.
  EXPECT_EQ(parse_rule_lines("# comment\r\n  /sdcard/a \r\n\r\n\t/sdcard/b c\r\n  # indented comment\r\nx"),
            clean_list);
  EXPECT_TRUE(parse_rule_lines("").empty());
}

TEST(RuleFiles, SnapshotFollowsTheFilesOnReload) {
  CleanRoot root;
  test::write_file(root.host("/data/adb/tidyd/rules.txt"), "/sdcard/a\r\n#c\n/sdcard/b\n");
  reload_rule_files();
  // Holds on to this snapshot across the next reload, which publishes a new one instead of
  // changing the old one in place. At this point exclude.txt does not exist, which gives an empty
  // list.
  auto first = current_rule_files();
  EXPECT_EQ(first->rules, (std::vector<std::string>{"/sdcard/a", "/sdcard/b"}));
  EXPECT_TRUE(first->exclusions.empty());
  test::write_file(root.host("/data/adb/tidyd/exclude.txt"), "DCIM\n");
  reload_rule_files();
  EXPECT_EQ(current_rule_files()->exclusions, std::vector<std::string>{"DCIM"});
  EXPECT_EQ(first->rules.size(), 2u);  // an older snapshot stays usable
}

// A read that fails part way keeps the whole lines read before it and says so; here a FIFO whose
// writer stays open makes the read fail with EAGAIN after the data.
TEST(RuleFiles, ReadErrorKeepsTheLinesReadSoFar) {
  CleanRoot root;
  log_reset_for_test();
  std::string rules = root.host("/data/adb/tidyd/rules.txt");
  ASSERT_EQ(mkfifo(rules.c_str(), 0600), 0);
  Fd reader(open(rules.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the writer open
  Fd writer(open(rules.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  std::string_view data = "/sdcard/a\n/sdcard/b\n/sdcard/Android/da";
  ASSERT_EQ(write(writer.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  reader.reset();
  EXPECT_EQ(read_rule_file(paths::kRulesFile), (std::vector<std::string>{"/sdcard/a", "/sdcard/b"}));
  std::string errors = test::read_file(root.host(std::string(paths::kCrashLog)));
  EXPECT_NE(errors.find("规则文件读取错误: /data/adb/tidyd/rules.txt"), std::string::npos) << errors;
  log_reset_for_test();
}

// A user's rule that an exclusion drops is named in the feature log, once per run.
TEST(RuleWalk, RulesDroppedByAnExclusionAreNamed) {
  CleanRoot root;
  log_reset_for_test();
  root.lay_out({"~/Download/a.tmp", "~/junk/b.tmp"});
  EXPECT_EQ(clean({"/sdcard/Download/*.tmp", "/sdcard/junk/*.tmp"}, {"/sdcard/Download"}), 1u);
  std::string feature = test::read_file(root.host(std::string(paths::kFeatureLog)));
  EXPECT_NE(feature.find("规则排除: 以下规则位于排除范围内，未生效: /sdcard/Download/*.tmp\n"),
            std::string::npos) << feature;
  EXPECT_TRUE(root.has("~/Download/a.tmp"));
  log_reset_for_test();
}

// What the default rules file suggests works when the user takes it: no suggestion lies where
// the built-in exclusions drop it.
TEST(RuleFiles, DefaultSuggestionsSurviveTheBuiltInExclusions) {
  std::string text = test::read_file(test::source_dir() + "/tools/simdevice/defaults/rules.txt");
  std::vector<std::string> suggested;
  EXPECT_TRUE(parse_rule_lines(text).empty());
  size_t pos = 0;
  while ((pos = text.find("# /", pos)) != std::string::npos) {
    size_t end = text.find('\n', pos);
    suggested.push_back(text.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  ASSERT_FALSE(suggested.empty());
  PatternList none, ordinary{{}, &suggested};
  CompiledRules cr = compile_rules(none, ordinary, build_exclusions(nullptr));
  EXPECT_TRUE(cr.excluded.empty()) << cr.excluded.front();
  EXPECT_EQ(cr.absolute.size(), suggested.size());
}

}  // namespace
}  // namespace tidyd
