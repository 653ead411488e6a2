// The spill buffer of long requests: bytes survive growth (the mapping may move) and trimming.
#include "control/spill_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace tidyd {
namespace {

TEST(SpillBuffer, KeepsItsBytesAcrossGrowthAndTrimming) {
  SpillBuffer b;
  ASSERT_TRUE(b.resize(100));
  for (size_t i = 0; i < 100; ++i) b.data()[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(b.resize(5 << 20));  // several doublings past the first mapping
  EXPECT_EQ(std::string(b.data(), 26), "abcdefghijklmnopqrstuvwxyz");
  b.data()[(5 << 20) - 1] = '!';
  b.erase_front(26);
  EXPECT_EQ(b.size(), (5u << 20) - 26);
  EXPECT_EQ(std::string(b.data(), 3), "abc");
  EXPECT_EQ(b.data()[b.size() - 1], '!');
  ASSERT_TRUE(b.resize(3));
  EXPECT_EQ(std::string(b.data(), b.size()), "abc");
  b.release();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  ASSERT_TRUE(b.resize(10)) << "usable again after a release";
}

}  // namespace
}  // namespace tidyd
