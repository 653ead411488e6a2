// The range garbage collection: where each call starts and how the cursor moves on.
#include <gtest/gtest.h>

#include <cerrno>

#include "f2fs/f2fs_device.h"
#include "f2fs/f2fs_fixture.h"

namespace tidyd::test {
namespace {

using Range = RecordingKernel::Range;

TEST(F2fsRangeGc, CursorResumesRestartsAndWraps) {
  BareRoot root;
  // Main area 100..1134: two full ranges and a short one of 10 blocks.
  root.node("/sys/fs/f2fs/dm-5", {{"unusable", "1\n"}, {"main_blkaddr", "100\n"}, {"end_blkaddr", "1134\n"}});
  F2fsDevice dev;
  ASSERT_TRUE(dev.bind("/sys/fs/f2fs/dm-5"));
  RecordingKernel k;
  struct Step {
    const char* what;
    int rounds;
    std::vector<int> results;
    std::vector<Range> calls;
  } steps[] = {
      {"from the main address", 1, {}, {{100, 512}}},
      {"busy: stop at once", 3, {0, EBUSY}, {{612, 512}, {1124, 10}}},
      {"the busy range again, then wrap after the short one", 2, {}, {{1124, 10}, {100, 512}}},
      {"invalid: back to the main address", 3, {0, EINVAL}, {{612, 512}, {1124, 10}, {100, 512}}},
      {"other errors still move on", 2, {ENOTTY}, {{612, 512}, {1124, 10}}},
      {"next call starts over", 1, {}, {{100, 512}}},
  };
  for (const Step& s : steps) {
    k.script_ranges(s.results);
    dev.range_gc(-1, s.rounds);
    EXPECT_EQ(k.take_ranges(), s.calls) << s.what;
  }
}

// Without an end every cursor lies outside the main area: whole ranges from its start, and no
// length computed from an end below the start.
TEST(F2fsRangeGc, AnUnknownEndTakesWholeRangesFromTheMainAddress) {
  BareRoot root;
  root.node("/sys/fs/f2fs/dm-5", {{"unusable", "1\n"}, {"main_blkaddr", "100\n"}});
  F2fsDevice dev;
  ASSERT_TRUE(dev.bind("/sys/fs/f2fs/dm-5"));  // no /data to measure: no end
  RecordingKernel k;
  dev.range_gc(-1, 2);
  EXPECT_EQ(k.take_ranges(), (std::vector<Range>{{100, 512}, {100, 512}}));
}

TEST(F2fsRangeGc, WithoutAMainAddressRunsPlainRoundsWhileTheySucceed) {
  BareRoot root;
  root.node("/sys/fs/f2fs/dm-5", {{"unusable", "1\n"}, {"main_blkaddr", "0\n"}});
  F2fsDevice dev;
  ASSERT_TRUE(dev.bind("/sys/fs/f2fs/dm-5"));
  RecordingKernel k;
  dev.range_gc(-1, 128);
  EXPECT_EQ(k.rounds(), 128);
  k.script_rounds({0, 0, EAGAIN});
  dev.range_gc(-1, 128);
  EXPECT_EQ(k.rounds(), 131);
  EXPECT_TRUE(k.take_ranges().empty());
}

}  // namespace
}  // namespace tidyd::test
