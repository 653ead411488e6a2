// Walking a text line by line without copying.
#pragma once

#include <string_view>

namespace tidyd {

// Calls fn(line, had_line_feed) for every line of `text` (`line` without its line feed; the last
// line may have none). Stops early when fn returns false.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    bool has_nl = nl != std::string_view::npos;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(has_nl ? nl + 1 : text.size());
    if (!fn(line, has_nl)) return;
  }
}

}  // namespace tidyd
