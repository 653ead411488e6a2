#include <gtest/gtest.h>

#include "memory/exclusion_list.h"
#include "memory/memory_settings.h"

namespace tidyd {
namespace {

TEST(SuppressionSettings, KeysAtLineStartWithDefaultsForTheRest) {
  SuppressionSettings s = parse_suppression(
      "# comment\n\n开关=1\n深度压制=2\n压制方式=冻结\n检查间隔=30\n运存阈值=75\n 开关=0\n");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.deep_level, 2);
  EXPECT_TRUE(s.freeze_method);
  EXPECT_EQ(s.check_interval_s, 30);
  EXPECT_EQ(s.used_threshold, 75);

  SuppressionSettings d = parse_suppression("开关=是\n深度压制=3\n压制方式=杀死\n检查间隔=x\n");
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.deep_level, 0);
  EXPECT_FALSE(d.freeze_method);
  EXPECT_EQ(d.check_interval_s, 60);
  EXPECT_EQ(d.used_threshold, 60);
}

TEST(SuppressionSettings, ExclusionsLoadOnlyWhenTheyCanMatter) {
  struct Case {
    const char* text;
    bool loaded;
    bool kill_armed;
  } cases[] = {
      {"开关=1\n运存阈值=60\n", true, true},
      {"开关=1\n运存阈值=0\n", false, false},
      {"开关=1\n运存阈值=100\n", false, false},
      {"开关=1\n运存阈值=100\n压制方式=冻结\n", true, false},
      {"开关=0\n运存阈值=60\n", false, false},
  };
  for (const Case& c : cases) {
    MemorySettings m;
    m.suppress = parse_suppression(c.text);
    EXPECT_EQ(m.suppress.exclusions != nullptr, c.loaded) << c.text;
    EXPECT_EQ(m.kill_armed(), c.kill_armed) << c.text;
  }
}

TEST(OptimisationSettings, BooleansIntegersAndNegatives) {
  OptimisationSettings o = parse_optimisation(
      " 开关 = 开启 \n运存压制=off\n极速唤醒=maybe\n可用运存=yes\n运行时长=-5\nGC冷却=12\n回收冷却=abc\n");
  EXPECT_TRUE(o.enabled);
  EXPECT_FALSE(o.reclaim);
  EXPECT_TRUE(o.warmup);  // not a boolean word: the default stays
  EXPECT_TRUE(o.memory_figures);
  EXPECT_EQ(o.min_age_s, 0);
  EXPECT_EQ(o.gc_cooldown_s, 12);
  EXPECT_EQ(o.reclaim_cooldown_s, 300);
}

TEST(MemorySettings, RunNeeded) {
  struct Case {
    const char* suppress;
    const char* optimise;
    bool needed;
  } cases[] = {
      {"", "", false},
      {"开关=1\n压制方式=冻结\n", "", true},
      {"开关=1\n", "", true},                       // kill mode on its interval
      {"开关=1\n运存阈值=0\n检查间隔=0\n", "极速唤醒=0\n", false},  // nothing armed, nothing to wake for
      {"", "开关=1\n运存压制=0\n", true},          // warm-up alone
      {"", "开关=1\n运存压制=0\n极速唤醒=0\n", false},
  };
  for (const Case& c : cases) {
    MemorySettings m;
    m.suppress = parse_suppression(c.suppress);
    m.optimise = parse_optimisation(c.optimise);
    EXPECT_EQ(m.run_needed(), c.needed) << c.suppress << " / " << c.optimise;
  }
}

TEST(ExclusionList, PlainNamesPatternsAndInversion) {
  ExclusionList l = ExclusionList::with_builtins(" com.a.keep , com.b.* ,,com.d:[pq]ush");
  struct Case {
    const char* name;
    bool excluded;
  } cases[] = {
      {"com.android.phone", true},       // built in
      {"io.tidyd.companion:ui", true},   // built-in prefix pattern
      {"com.a.keep", true},
      {"com.a.keep:push", false},        // plain names match whole
      {"com.b.anything", true},
      {"com.d:push", true},
      {"com.d:Push", false},             // case counts
  };
  for (const Case& c : cases) EXPECT_EQ(l.matches(c.name), c.excluded) << c.name;
  ExclusionList only_inverted;  // "!" spares every name the rest does not match
  only_inverted.add("!com.c.*");
  EXPECT_TRUE(only_inverted.matches("org.other"));
  EXPECT_FALSE(only_inverted.matches("com.c.app"));
  EXPECT_FALSE(l.matches(""));
}

}  // namespace
}  // namespace tidyd
