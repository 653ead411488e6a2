// The value of a schedule time key: every N minutes, daily at a local time, or weekly.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidyd {

// Spec word layout: interval = minutes (bit 31 clear); daily = kSpecDaily | minute << 5 | hour;
// weekly = kSpecWeekly | weekday << 11 | minute << 5 | hour (weekday 1 Monday .. 7 Sunday).
inline constexpr uint32_t kSpecDaily = 0x80000000u;
inline constexpr uint32_t kSpecWeekly = 0xC0000000u;
inline constexpr int kSpecMinuteShift = 5;
inline constexpr int kSpecWeekdayShift = 11;
inline constexpr uint32_t kSpecHourMask = 31, kSpecMinuteMask = 63, kSpecWeekdayMask = 7;

// The fields of a spec word.
constexpr bool spec_is_interval(uint32_t spec) { return !(spec & kSpecDaily); }
constexpr bool spec_is_weekly(uint32_t spec) { return (spec & kSpecWeekly) == kSpecWeekly; }
constexpr uint32_t spec_minutes(uint32_t spec) { return spec; }  // an interval
constexpr int spec_hour(uint32_t spec) { return static_cast<int>(spec & kSpecHourMask); }
constexpr int spec_minute(uint32_t spec) { return static_cast<int>((spec >> kSpecMinuteShift) & kSpecMinuteMask); }
constexpr int spec_weekday(uint32_t spec) { return static_cast<int>((spec >> kSpecWeekdayShift) & kSpecWeekdayMask); }

// "N" (1..2147483647 minutes), "H:M" (0..23, 0..59) or "D H:M" (D 1..7, one or more blanks).
// Each number is an optional sign and decimal digits; blanks around the text and around each
// number are ignored. False (spec_word untouched) for anything else.
bool parse_time_spec(std::string_view text, uint32_t& spec_word);

}  // namespace tidyd
