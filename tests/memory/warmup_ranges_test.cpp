#include <gtest/gtest.h>

#include <string>

#include "memory/warmup_ranges.h"

namespace tidyd {
namespace {

TEST(WarmRanges, KeepsCodeMappingsMergedPerFileAndOffset) {
  WarmRanges r;
  const char* lines[] = {
      "70000000-70100000 r--p 00000000 fd:01 11 /data/app/~~x==/com.a-y==/base.apk",
      "70200000-70280000 r--p 00000000 fd:01 11 /data/app/~~x==/com.a-y==/base.apk",  // same bytes again
      "70300000-70310000 r--p 00010000 fd:01 11 /data/app/~~x==/com.a-y==/base.apk",  // other offset
      "71000000-71010000 r-xp 00000000 fd:01 12 /data/app/~~x==/com.a-y==/lib/arm64/libgame.so",
      "72000000-72010000 r-xp 00000000 fd:01 13 /data/local/tmp/libnotlib.so",
      "73000000-73010000 ---p 00000000 fd:01 14 /system/framework/boot.oat",
      "74000000-74010000 r--p 00000000 fd:01 15 /system/framework/arm64/oat/boot.vdex",
      "75000000-75010000 r--s 00000000 00:05 16 /dev/ashmem/dalvik-classes.dex",
      "76000000-76010000 rw-p 00000000 00:00 0 [anon:dalvik-main space]",
      "77000000-76000000 r--p 00000000 fd:01 17 /system/framework/framework.jar",
      "garbage",
  };
  for (const char* l : lines) r.add_maps_line(l);
  ASSERT_EQ(r.count(), 4);
  EXPECT_EQ(r[0].length, 0x100000u);
  EXPECT_EQ(r[1].offset, 0x10000u);
  EXPECT_STREQ(r[2].path, "/data/app/~~x==/com.a-y==/lib/arm64/libgame.so");
  EXPECT_STREQ(r[3].path, "/system/framework/arm64/oat/boot.vdex");
  EXPECT_EQ(r.total(), 0x100000u + 0x10000 + 0x10000 + 0x10000);
}

TEST(WarmRanges, StopsAtSixtyFourRanges) {
  WarmRanges r;
  for (int i = 0; i < 100; ++i) {
    char line[160];
    snprintf(line, sizeof line, "%x-%x r--p %x fd:01 1 /system/framework/big.jar", 0x10000 * (i + 1),
             0x10000 * (i + 1) + 0x1000, 0x1000 * i);
    r.add_maps_line(line);
  }
  EXPECT_EQ(r.count(), WarmRanges::kMax);
  EXPECT_EQ(r.total(), 64u * 0x1000);
}

TEST(WarmRanges, SavedTimeEstimate) {
  EXPECT_EQ(estimate_saved_ms(3, 40ull << 20), 307);
  EXPECT_EQ(estimate_saved_ms(1, 4096), 1);  // at least 1 ms
  EXPECT_EQ(estimate_saved_ms(2, 0), 120);
  EXPECT_EQ(estimate_saved_ms(0, 0), 0);
}

}  // namespace
}  // namespace tidyd
