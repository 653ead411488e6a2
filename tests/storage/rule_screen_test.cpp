/*
 * Checks that rules which could remove a protected directory, an alias of one or everything inside
 * it are dropped before they act. The first test asks the screen about single rules, including
 * near misses that must be kept. The second runs many spellings of protected paths through
 * run_rules on a simulated device and compares the file tree before and after.
 */
#include <gtest/gtest.h>

#include <set>

#include "storage/rule_engine.h"
#include "storage/rule_screen.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

// The screen judges the normalised form, so the spelling is evened out first.
bool kept(const std::string& rule) { return pattern_is_safe(normalise_pattern(rule)); }

TEST(RuleScreen, ProtectedPathsAndUnsafeShapesAreDropped) {
  struct Case {
    const char* rule;
    bool kept;
  } cases[] = {
      {"", false},
      {"/", false},
      {"*", false},
      {".", false},
      {"..", false},
      {"./", false},
      {"/data", false},
      {"/data/*", false},
      {"/data/media/0/*", false},
      {"/data/user/10", false},
      {"/data/user_de/0/", false},
      {"/data/adb", false},
      {"/storage/emulated/0", false},
      {"/sdcard/", false},
      {"/sdcard//*", false},
      {"/mnt/sdcard", false},
      {"/proc/1", false},
      {"/proc/1/root", false},
      {"proc/1/root/data", false},
      {"/mnt/user/0/emulated/0", false},
      {"/sdcard/Download/..", false},
      {"/data/media/./0", false},
      {"/sdcard/./Download", false},
      {"/data/media/0/Download/*.tmp", true},
      {"/data/user/0/com.x/cache", true},
      {"/data/user/abc", true},  // not a user number
      {"/sdcard/Download", true},
      {"/sdcard/Android/data/x/cache/*", true},
      {"/a/b/c/d/e/f/g/h/i", true},
      {"cache/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.rule), c.kept) << '"' << c.rule << '"';
}

// Every spelling of a protected directory or alias, alone as a rule, removes nothing on a
// simulated device: not the directory, not the alias link, not what lies inside.
TEST(RuleScreen, NoSpellingOfAProtectedPathRemovesAnything) {
  test::SimDevice dev;
  test::write_file(dev.host("/data/media/0/keep.txt"), "x");
  const char* bases[] = {
      "/sdcard", "/storage/emulated/0", "/mnt/user/0/emulated/0", "/proc/1/root/data/media/0",
      "/data/media/0", "/data/media", "/data", "/storage/emulated", "/storage", "/proc/1/root",
      "/mnt/sdcard", "/storage/self/primary", "/proc/1/root/sdcard", "/proc/1/root/storage/emulated/0",
      "/mnt/runtime/write/emulated/0", "/data/user/0", "/data/data", "/mnt",
  };
  auto spellings = [](const std::string& b) {
    std::string upper, doubled;
    for (char c : b) upper.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    for (char c : b) doubled += c == '/' ? std::string("//") : std::string(1, c);
    std::vector<std::string> out;
    for (const std::string& s : {b, upper, doubled}) {
      // Twelve endings on three forms give 36 rules for a base. The 18 bases make 648, and the
      // dotted form below adds 14, well above the 500 asked for at the end.
      for (const char* tail : {"", "/", "//", "/*", "//*", "/*/", "/.", "/./", "/./*", "/..", "/x/..", "/x/../*"})
        out.push_back(s + tail);
    }
    size_t slash = b.find('/', 1);
    // Puts a dot component after the first one: /data/media/0 becomes /data/./media/0. A base of
    // one component has no such form.
    if (slash != std::string::npos) out.push_back(b.substr(0, slash) + "/." + b.substr(slash));
    return out;
  };
  auto listing = [&] {
    std::set<std::string> s;
    // find does not follow links, so an alias is listed as an entry of its own and its removal
    // would show. The list file lies outside the searched directories and does not appear in
    // itself.
    test::sh("cd '" + dev.dir() + "' && find data storage sdcard mnt > '" + dev.dir() + "/.list' 2>/dev/null");
    std::string all = test::read_file(dev.dir() + "/.list");
    size_t i = 0;
    for (size_t j; (j = all.find('\n', i)) != std::string::npos; i = j + 1) s.insert(all.substr(i, j - i));
    return s;
  };
  std::set<std::string> before = listing();
  // Had the command failed, both listings would be empty and equal, and the test would prove
  // nothing.
  ASSERT_TRUE(before.count("data/media/0/keep.txt"));
  ExclusionSet none;
  int tried = 0;
  for (const char* b : bases) {
    for (const std::string& rule : spellings(b)) {
      std::vector<std::string> one{rule};
      // The same rule goes in as forced and as ordinary, so being forced must not get it past the
      // screen.
      PatternList forced{{}, &one};
      PatternList ordinary{{}, &one};
      EXPECT_EQ(run_rules(forced, ordinary, none), 0u) << rule;
      ++tried;
    }
  }
  EXPECT_EQ(listing(), before);
  EXPECT_GT(tried, 500);
}

}  // namespace
}  // namespace tidyd
