// The one way the cleaning code takes a path apart: its non-empty components, in order ("a//b/"
// gives "a" and "b").
#pragma once

#include <string_view>

namespace tidyd {

// Calls fn(component) for each non-empty component of `path`; stops, returning false, at the
// first call that returns false.
template <typename Fn>
bool for_each_component(std::string_view path, Fn&& fn) {
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (!fn(path.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

}  // namespace tidyd
