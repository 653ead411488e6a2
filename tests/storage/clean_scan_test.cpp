#include <gtest/gtest.h>

#include "storage/scan_task.h"
#include "storage/clean_fixture.h"

namespace tidyd {
namespace {

using test::CleanRoot;

TEST(ScanRules, ParsingAcceptsThreeOrMoreFields) {
  EXPECT_FALSE(parse_scan_rule("/sdcard+file"));
  auto r = parse_scan_rule("/sdcard+file+a & b\t&&+extra");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->directory, "/sdcard");
  EXPECT_EQ(r->type, kScanFiles);
  EXPECT_EQ(r->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_scan_rule("/x+dir+a")->type, kScanDirs);
  EXPECT_EQ(parse_scan_rule("/x+any+a")->type, kScanBoth);
}

TEST(ScanRules, SameOrNestedDirectoriesShareOneJob) {
  auto plan = [](std::vector<std::string> texts) {
    std::vector<ScanRule> rules;
    for (auto& t : texts) rules.push_back(*parse_scan_rule(t));
    return plan_scan(rules);
  };
  EXPECT_EQ(plan({"/A+file+x", "/a+dir+y"}).jobs.size(), 1u);
  EXPECT_EQ(plan({"/A+file+x", "/A/b/c+file+y"}).jobs.size(), 1u);
  EXPECT_EQ(plan({"/A/b/c+file+y", "/A+file+x"}).jobs.size(), 1u);  // shorter first
  EXPECT_EQ(plan({"/A+file+x", "/AB+file+y"}).jobs.size(), 2u);
  EXPECT_EQ(plan({"/A+file+x", "/A+file+x"}).groups[0]->names.size(), 1u);
}

uint32_t scan(const std::vector<std::string>& texts, const std::vector<std::string>& exclusions = {}) {
  std::vector<ScanRule> rules;
  for (auto& t : texts) rules.push_back(*parse_scan_rule(t));
  ExclusionSet ex;
  ex.add_all(exclusions);
  return run_scan_jobs(plan_scan(rules), ex);
}

std::string deep(int levels) {
  std::string p;
  for (int i = 0; i < levels; ++i) p += "/d";
  return p;
}

// A group acts in its own directory and 100 levels of subdirectories below it; a nested group
// only from its own directory down.
TEST(ScanJobs, GroupsActHundredLevelsBelowTheirDirectory) {
  CleanRoot root;
  root.lay_out({"/A" + deep(2) + "/x.tmp", "/A" + deep(100) + "/x.tmp", "/A" + deep(101) + "/x.tmp",
                "/A/y.tmp", "/A/b/c/y.tmp", "/A/b/c" + deep(100) + "/y.tmp", "/A/b/c" + deep(101) + "/y.tmp"});
  EXPECT_EQ(scan({"/A+file+x.tmp", "/A/b/c+file+y.tmp"}), 4u);
  EXPECT_FALSE(root.has("/A" + deep(2) + "/x.tmp"));
  EXPECT_FALSE(root.has("/A" + deep(100) + "/x.tmp"));
  EXPECT_TRUE(root.has("/A" + deep(101) + "/x.tmp"));
  EXPECT_TRUE(root.has("/A/y.tmp"));
  EXPECT_FALSE(root.has("/A/b/c/y.tmp"));
  EXPECT_FALSE(root.has("/A/b/c" + deep(100) + "/y.tmp"));
  EXPECT_TRUE(root.has("/A/b/c" + deep(101) + "/y.tmp"));
}

TEST(ScanJobs, TypesExclusionsAndLinks) {
  struct Case {
    std::string rule;
    std::vector<std::string> exclusions;
    unsigned count;
    std::vector<const char*> gone, kept;
  } cases[] = {
      // "dir" leaves a file of that name; a matched directory is emptied, not removed.
      {"/S+dir+cache", {}, 2, {"/S/cache/f", "/S/pkg/cache/g"}, {"/S/cache", "/S/pkg/cache", "/S/q/cache"}},
      // "file" does not touch a directory of that name, nor stop the walk through it.
      {"/S+file+cache&f&g", {}, 3, {"/S/q/cache", "/S/cache/f", "/S/pkg/cache/g"}, {"/S/cache", "/S/pkg/cache"}},
      {"/S+any+cache", {}, 3, {"/S/q/cache", "/S/cache/f", "/S/pkg/cache/g"}, {"/S/cache"}},
      // Name exclusions skip directories entirely and keep files; path exclusions both. A link
      // counts as a file: it goes, what it points to stays, and a linked folder is not entered.
      {"/S+file+f&g&*.tmp", {"PKG"}, 3, {"/S/cache/f", "/S/l/x.tmp", "/S/link.tmp"}, {"/S/pkg/cache/g"}},
      {"/S+file+f&g&*.tmp", {"/S/pkg"}, 3, {"/S/cache/f", "/S/l/x.tmp"}, {"/S/pkg/cache/g"}},
      {"/S+file+f&g&*.tmp", {}, 4, {"/S/cache/f", "/S/pkg/cache/g", "/S/link.tmp"}, {"/S/out"}},
  };
  for (const Case& c : cases) {
    CleanRoot root;
    root.lay_out({"/S/cache/f", "/S/pkg/cache/g", "/S/q/cache", "/S/l/x.tmp", "/outside/x.tmp",
                  "/S/out -> " + root.host("/outside"), "/S/link.tmp -> " + root.host("/outside/x.tmp")});
    EXPECT_EQ(scan({c.rule}, c.exclusions), c.count) << c.rule;
    for (const char* g : c.gone) EXPECT_FALSE(root.has(g)) << c.rule << ": " << g;
    for (const char* k : c.kept) EXPECT_TRUE(root.has(k)) << c.rule << ": " << k;
    EXPECT_TRUE(root.has("/outside/x.tmp"));
  }
}

}  // namespace
}  // namespace tidyd
