/*
 * Runs a table of strings through parse_time_spec and checks both the returned flag and the word
 * it writes. Accepted text gives a plain number, a daily time or a weekly time, and the expected
 * words for the two clock forms come from the packing helpers below.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/time_spec.h"

namespace tidyd {
namespace {

// The hour takes the low five bits, the minute starts at bit 5 and the weekly day at bit 11:
// daily(9, 5) is kSpecDaily | 160 | 9.
constexpr uint32_t daily(uint32_t h, uint32_t m) { return kSpecDaily | m << 5 | h; }
constexpr uint32_t weekly(uint32_t d, uint32_t h, uint32_t m) { return kSpecWeekly | d << 11 | m << 5 | h; }

TEST(TimeSpec, FormsAndRanges) {
  struct Case {
    const char* text;
    std::optional<uint32_t> word;
  } cases[] = {
      {"30", 30u},
      {" +30 ", 30u},
      {"2147483647", 2147483647u},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"2147483648", std::nullopt},
      {"23:59", daily(23, 59)},
      {"0:0", daily(0, 0)},
      {"09:05", daily(9, 5)},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"-1:00", std::nullopt},
      {"3 02:30", weekly(3, 2, 30)},
      {"7 \t 23:59", weekly(7, 23, 59)},
      {"1 0:00", weekly(1, 0, 0)},
      {"0 02:30", std::nullopt},
      {"8 02:30", std::nullopt},
      {"3 24:00", std::nullopt},
      {"3 02:30 1", std::nullopt},
      {"12 :30", std::nullopt},  // a blank makes it the weekly form
      {"2:30:00", std::nullopt},
      {"3x", std::nullopt},
      {"1.5", std::nullopt},
      {":", std::nullopt},
      {"", std::nullopt},
      {"每天 02:30", std::nullopt},
  };
  for (const auto& c : cases) {
    // Rejected text must leave the output untouched, so value_or falls back to this same marker.
    uint32_t word = 0xDEADBEEF;
    bool ok = parse_time_spec(c.text, word);
    EXPECT_EQ(ok, c.word.has_value()) << '"' << c.text << '"';
    EXPECT_EQ(word, c.word.value_or(0xDEADBEEF)) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace tidyd
