#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/parallel_pool.h"
#include "storage/rule_engine.h"

namespace tidyd {
namespace {

// Long lists are screened in parallel chunks; the result must be the one pass in list order,
// forced entries first, whatever the chunk boundaries cut through.
TEST(RuleCompile, LongListsCompileAsOnePassInOrder) {
  std::vector<std::string> forced_extra = {"/sdcard/f1", "/data", "/sdcard/f2/*"};
  std::vector<std::string> rules;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0: rules.push_back("/sdcard/Android/data/p" + std::to_string(i) + "/cache"); break;
      case 1: rules.push_back("rel/x" + std::to_string(i)); break;
      case 2: rules.push_back("/storage/emulated/" + std::to_string(i)); break;  // protected
      case 3: rules.push_back("/sdcard/keep" + std::to_string(i) + "/a"); break;  // excluded
      default: rules.push_back(""); break;
    }
  }
  ExclusionSet ex;
  ex.add("keep");
  PatternList forced{{}, &forced_extra};
  PatternList ordinary{{}, &rules};
  set_processor_count_for_test(1);  // one pass
  CompiledRules one = compile_rules(forced, ordinary, ex);
  set_processor_count_for_test(8);
  CompiledRules split = compile_rules(forced, ordinary, ex);
  set_processor_count_for_test(0);
  ASSERT_EQ(one.absolute.size(), 2u + 600u);
  ASSERT_EQ(one.relative.size(), 600u);
  EXPECT_EQ(one.absolute[0].mode, kForced);
  EXPECT_EQ(one.absolute[2].mode, kOrdinary);
  for (auto [a, b] : {std::pair{&one.absolute, &split.absolute}, {&one.relative, &split.relative}}) {
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].text, (*b)[i].text) << i;
      EXPECT_EQ((*a)[i].mode, (*b)[i].mode) << i;
    }
  }
}

// Patterns that share a leading path share its nodes even when they are not neighbours in the
// list; a doubled node would make a by-name walk handle the same entry twice.
TEST(RuleCompile, SharedLeadingPathsShareNodesWhereverTheyStand) {
  std::vector<CompiledPattern> pats = {{"/a/b/x", kOrdinary}, {"/c/d", kOrdinary},
                                       {"/a/b/y", kForced},   {"/a/B/z", kOrdinary},
                                       {"/c/d", kForced}};
  PatternTree tree(pats);
  // root, a, b, x, c, d, y, B, z
  EXPECT_EQ(tree.size(), 9u);
  uint32_t c = tree.literal_child(0, "c");
  uint32_t d = tree.literal_child(c, "d");
  ASSERT_NE(d, 0u);
  EXPECT_EQ(tree.node(d).terminal, kOrdinary | kForced);
  uint32_t b = tree.literal_child(tree.literal_child(0, "a"), "b");
  EXPECT_EQ(tree.node(b).literals.size(), 2u);
  EXPECT_TRUE(tree.node(b).forced_below);
}

}  // namespace
}  // namespace tidyd
