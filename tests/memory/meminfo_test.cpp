#include <gtest/gtest.h>

#include "core/data_root.h"
#include "memory/meminfo.h"

namespace tidyd {
namespace {

TEST(Meminfo, ParsesTheWantedFigures) {
  const char* text =
      "MemTotal:        8000000 kB\nMemFree:          100 kB\nMemAvailable:    2000000 kB\n"
      "SwapCached: 0 kB\nSwapTotal:       4000000 kB\nSwapFree:        3000000 kB\n";
  MemFigures m;
  ASSERT_TRUE(parse_meminfo(text, m, true));
  EXPECT_EQ(m.total, 8000000);
  EXPECT_EQ(m.available, 2000000);
  EXPECT_EQ(m.swap_total, 4000000);
  EXPECT_EQ(m.swap_free, 3000000);
  EXPECT_EQ(used_percent(m), 75);

  MemFigures no_swap;
  EXPECT_TRUE(parse_meminfo("MemTotal: 10 kB\nMemAvailable: 5 kB\n", no_swap, false));
  EXPECT_FALSE(parse_meminfo("MemTotal: 10 kB\nMemAvailable: 5 kB\n", no_swap, true));
}

TEST(Meminfo, BadTextGivesNeutralFigures) {
  MemFigures m;
  EXPECT_FALSE(parse_meminfo("", m, false));
  EXPECT_FALSE(parse_meminfo("MemTotal: 100 kB\nMemAvail", m, false));  // truncated
  ASSERT_TRUE(parse_meminfo("MemTotal: 99999999999999 kB\nMemAvailable: junk\n", m, false));
  EXPECT_EQ(m.total, 2147483647);
  EXPECT_EQ(m.available, 0);
  EXPECT_EQ(used_percent(m), 100);
  EXPECT_EQ(used_percent(MemFigures{}), -1);
  MemFigures more_available{100, 500, 0, 0};  // MemAvailable above MemTotal counts as all free
  EXPECT_EQ(used_percent(more_available), 0);
}

TEST(Meminfo, ReportLineWithAndWithoutSwap) {
  MemFigures chosen{8000000, 2000000, 0, 0};
  meminfo_set_source_for_test([&](MemFigures& out, bool) {
    out = chosen;
    return chosen.total > 0;
  });
  EXPECT_EQ(mem_avail_line(), "MEM_AVAIL 2000000 8000000\n");
  chosen.swap_total = 400;
  chosen.swap_free = 300;
  EXPECT_EQ(mem_avail_line(), "MEM_AVAIL 2000000 8000000 300 400\n");
  chosen = MemFigures{};
  EXPECT_EQ(mem_avail_line(), "");
  meminfo_set_source_for_test(nullptr);
  MemFigures real;
  EXPECT_TRUE(read_meminfo(real, true));  // this machine's own file
  EXPECT_GT(real.total, 0);
}

TEST(Meminfo, ReportSectionFollowsItsSwitch) {
  test::DataRoot root;
  meminfo_set_source_for_test([](MemFigures& out, bool) {
    out = MemFigures{8000000, 2000000, 0, 0};
    return true;
  });
  EXPECT_EQ(memory_report_lines(), "") << "no settings file";
  root.write("/data/adb/tidyd/optimize.conf", "开关=0\n可用运存=开启\n");
  EXPECT_EQ(memory_report_lines(), "MEM_AVAIL 2000000 8000000\n");
  root.write("/data/adb/tidyd/optimize.conf", "可用运存=0\n");
  EXPECT_EQ(memory_report_lines(), "");
  meminfo_set_source_for_test(nullptr);
}

}  // namespace
}  // namespace tidyd
