/*
 * Checks how one component of a rule's path is sorted into a kind and compared with a name, and
 * how a pattern tree applies whole patterns to the entries of a directory. classify_component
 * settles the kind once, and component_matches then compares without regard to case. In the tree,
 * match() adds the modes of the patterns that end at a matching child to flags, and appends the
 * children worth descending into to next. Both outputs accumulate, so they are cleared between
 * calls.
 */
#include <gtest/gtest.h>

#include "storage/component.h"
#include "storage/pattern_tree.h"

namespace tidyd {
namespace {

TEST(RuleComponent, KindsAndTheirTests) {
  // A single star gives the kind by its position. Further inner stars, '?', a closed bracket, a
  // backslash or a leading '!' lead to Glob. A star may stand for nothing, so "crash*.log" takes
  // "crash.log", but "ab*ba" needs at least 4 characters and refuses "aba".
  struct Case {
    const char* comp;
    ComponentKind kind;
    const char* name;
    bool match;
  } cases[] = {
      {"cache", ComponentKind::Literal, "cache", true},
      {"cache", ComponentKind::Literal, "CACHE", true},
      {"cache", ComponentKind::Literal, "caches", false},
      {"*", ComponentKind::Any, "anything", true},
      {"log*", ComponentKind::Prefix, "Logs", true},
      {"log*", ComponentKind::Prefix, "blog", false},
      {"*.TMP", ComponentKind::Suffix, "a.tmp", true},
      {"*.tmp", ComponentKind::Suffix, "a.tmpx", false},
      {"*.tmp", ComponentKind::Suffix, ".tmp", true},
      {"*cache*", ComponentKind::Infix, "WebViewCacheDir", true},
      {"*cache*", ComponentKind::Infix, "cach", false},
      {"crash*.log", ComponentKind::PrefixSuffix, "crash-1.log", true},
      {"crash*.log", ComponentKind::PrefixSuffix, "crash.log", true},
      {"ab*ba", ComponentKind::PrefixSuffix, "aba", false},  // prefix and suffix may not overlap
      {"ab*ba", ComponentKind::PrefixSuffix, "abba", true},
      {"a*b*c", ComponentKind::Glob, "aXbYc", true},
      {"a*b*c", ComponentKind::Glob, "aXcYb", false},
      {"?.log", ComponentKind::Glob, "1.LOG", true},
      {"?.log", ComponentKind::Glob, "12.log", false},
      {"[0-9]*.tmp", ComponentKind::Glob, "7a.tmp", true},
      {"[0-9]*.tmp", ComponentKind::Glob, "a7.tmp", false},
      {"[!a]x", ComponentKind::Glob, "bx", true},
      {"[!a]x", ComponentKind::Glob, "Ax", false},
      {"[]]x", ComponentKind::Glob, "]x", true},
      {"[AB]", ComponentKind::Glob, "b", true},
      {"[abc", ComponentKind::Literal, "[ABC", true},  // no closing bracket: literal
      {"\\*x", ComponentKind::Glob, "*x", true},
      {"\\*x", ComponentKind::Glob, "ax", false},
      {"!*.log", ComponentKind::Glob, "a.txt", true},
      {"!*.log", ComponentKind::Glob, "A.LOG", false},
      {"*.*.bak", ComponentKind::Glob, "a.b.BAK", true},
  };
  for (const Case& c : cases) {
    Component k = classify_component(c.comp);
    EXPECT_EQ(k.kind, c.kind) << c.comp;
    EXPECT_EQ(component_matches(k, c.name), c.match) << c.comp << " vs " << c.name;
  }
}

// Literal children are found by scan (fewer than 5) or by sorted keys (5 or more), wildcards
// by their first character or among the rest; every matching child contributes.
TEST(RuleTree, MatchesThroughEveryChildGroup) {
  for (int extra : {0, 8}) {
    std::vector<CompiledPattern> pats = {{"/d/cache", kOrdinary},  {"/d/c*", kOrdinary},
                                         {"/d/*he", kForced},      {"/d/cache/x", kOrdinary},
                                         {"/d/other", kOrdinary}};
    // Without extras, /d has two literal children, cache and other, and is scanned; with 8 more it
    // has ten and is searched by key.
    for (int i = 0; i < extra; ++i) pats.push_back({"/d/lit" + std::to_string(i), kOrdinary});
    PatternTree tree(pats);
    uint32_t d = tree.literal_child(0, "d");
    ASSERT_NE(d, 0u);
    uint8_t flags = 0;
    std::vector<uint32_t> next;
    tree.match(d, "CACHE", true, flags, next);
    // The literal and c* give kOrdinary and *he gives kForced, so all three children have to be
    // visited.
    EXPECT_EQ(flags, kOrdinary | kForced) << extra;
    EXPECT_EQ(next.size(), 1u) << extra;  // only "cache" has children
    flags = 0;
    next.clear();
    tree.match(d, "cache", false, flags, next);  // a file is not entered
    EXPECT_TRUE(next.empty());
    flags = 0;
    tree.match(d, "lit3", true, flags, next);
    // lit3 exists only in the round with extras, and the 0 of the other round shows that no
    // neighbour is taken for it.
    EXPECT_EQ(flags, extra ? kOrdinary : 0) << extra;
    flags = 0;
    tree.match(d, "zzz", true, flags, next);
    EXPECT_EQ(flags, 0);
  }
}

}  // namespace
}  // namespace tidyd
