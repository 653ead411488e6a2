#include "core/time_spec.h"

#include "core/fileio.h"

namespace tidyd {
namespace {

bool parse_in_range(std::string_view s, int lo, int hi, int& out) {
  int v = 0;
  if (!parse_int32(trim(s), v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_clock(std::string_view s, int& hour, int& minute) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_in_range(s.substr(0, colon), 0, 23, hour) && parse_in_range(s.substr(colon + 1), 0, 59, minute);
}

}  // namespace

bool parse_time_spec(std::string_view text, uint32_t& spec_word) {
  std::string_view t = trim(text);
  int minutes = 0;
  if (parse_int32(t, minutes)) {
    if (minutes < 1) return false;
    spec_word = static_cast<uint32_t>(minutes);
    return true;
  }
  int hour = 0, minute = 0;
  size_t blank = t.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    int weekday = 0;
    if (!parse_in_range(t.substr(0, blank), 1, 7, weekday) || !parse_clock(t.substr(blank + 1), hour, minute))
      return false;
    spec_word = kSpecWeekly | static_cast<uint32_t>(weekday) << kSpecWeekdayShift |
                static_cast<uint32_t>(minute) << kSpecMinuteShift | static_cast<uint32_t>(hour);
    return true;
  }
  if (!parse_clock(t, hour, minute)) return false;
  spec_word = kSpecDaily | static_cast<uint32_t>(minute) << kSpecMinuteShift | static_cast<uint32_t>(hour);
  return true;
}

}  // namespace tidyd
