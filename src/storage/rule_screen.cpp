#include "storage/rule_screen.h"

#include <array>

#include "core/paths.h"
#include "storage/component.h"
#include "storage/storage_roots.h"

namespace tidyd {
namespace {

void strip_trailing_slashes(std::string_view& t) {
  while (t.size() >= 2 && t.back() == '/') t.remove_suffix(1);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// `t` begins with `prefix` (ASCII case-insensitive) followed by "/" or its end.
bool iprefix_boundary(std::string_view t, std::string_view prefix) {
  return t.size() >= prefix.size() && iequals(t.substr(0, prefix.size()), prefix) &&
         (t.size() == prefix.size() || t[prefix.size()] == '/');
}

bool protected_components(std::string_view t) {
  std::array<std::string_view, 8> c;
  size_t n = 0;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '/') {
      ++i;
      continue;
    }
    size_t j = t.find('/', i);
    if (j == std::string_view::npos) j = t.size();
    if (n == c.size()) return false;  // deeper than anything protected
    c[n++] = t.substr(i, j - i);
    i = j;
  }
  auto is = [&](size_t k, std::string_view w) { return iequals(c[k], w); };
  switch (n) {
    case 0:
      return true;
    case 1:
      return is(0, "data") || is(0, "storage") || is(0, "sdcard") || is(0, "proc") || is(0, "mnt");
    case 2:
      return (is(0, "data") && (is(1, "data") || is(1, "user") || is(1, "user_de") ||
                                is(1, "media") || is(1, "adb"))) ||
             (is(0, "storage") && is(1, "emulated")) || (is(0, "mnt") && is(1, "sdcard")) ||
             (is(0, "proc") && is(1, "1"));
    case 3:
      return all_digits(c[2]) &&
             ((is(0, "data") && (is(1, "user") || is(1, "user_de") || is(1, "media"))) ||
              (is(0, "storage") && is(1, "emulated")));
    default:
      return false;
  }
}

}  // namespace

std::string normalise_pattern(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  for (char ch : text)
    if (!(ch == '/' && !collapsed.empty() && collapsed.back() == '/')) collapsed.push_back(ch);
  std::string_view t = collapsed;
  strip_trailing_slashes(t);
  return canonical_storage_path(t);
}

bool has_dot_component(std::string_view t) {
  for (size_t i = 0; i <= t.size();) {
    size_t j = t.find('/', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view c = t.substr(i, j - i);
    if (c == "." || c == "..") return true;
    i = j + 1;
  }
  return false;
}

bool is_protected_path(std::string_view t) {
  if (t.empty()) return true;
  strip_trailing_slashes(t);
  if (t == "*" || t == "." || t == "..") return true;
  if (t.size() >= 2 && t.substr(t.size() - 2) == "/*") {
    t.remove_suffix(2);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  }
  // Init's view of the file system is the same tree as "/".
  std::string_view rv = paths::kRootView;
  if (iprefix_boundary(t, rv)) {
    t.remove_prefix(rv.size());
  } else if (iprefix_boundary(t, rv.substr(1))) {
    t.remove_prefix(rv.size() - 1);
  }
  if (t.empty() || t == "/") return true;
  return protected_components(t);
}

}  // namespace tidyd
