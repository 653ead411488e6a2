#include "storage/rule_screen.h"

#include <array>

#include "core/paths.h"
#include "storage/component.h"
#include "storage/path_components.h"
#include "storage/storage_roots.h"

namespace tidyd {
namespace {

void strip_trailing_slashes(std::string_view& t) {
  while (t.size() >= 2 && t.back() == '/') t.remove_suffix(1);
}

// `t` begins with `prefix` (ASCII case-insensitive) followed by "/" or its end.
bool iprefix_boundary(std::string_view t, std::string_view prefix) {
  return t.size() >= prefix.size() && iequals(t.substr(0, prefix.size()), prefix) &&
         (t.size() == prefix.size() || t[prefix.size()] == '/');
}

// What one pattern component can stand for: `literal` when it has a plain or escaped character,
// `non_digit` when one of those is not a digit. A leading "!" matches almost every name.
struct ComponentReach {
  bool literal = false;
  bool non_digit = false;
};

ComponentReach reach_of(std::string_view c) {
  ComponentReach r;
  if (!c.empty() && c[0] == '!') return r;
  for (size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (ch == '*' || ch == '?') continue;
    if (ch == '[') {
      size_t j = i + 1;
      if (j < c.size() && c[j] == '!') ++j;
      if (j < c.size() && c[j] == ']') ++j;
      while (j < c.size() && c[j] != ']') j += c[j] == '\\' ? 2 : 1;
      if (j < c.size()) {
        i = j;
        continue;
      }
    }
    if (ch == '\\' && i + 1 < c.size()) ch = c[++i];
    r.literal = true;
    r.non_digit = r.non_digit || ch < '0' || ch > '9';
  }
  return r;
}

// The component `pat` of a rule (or of a real path: names are tested the same way) can name the
// directory `word`; "N" stands for any user number.
bool may_name(std::string_view pat, std::string_view word) {
  if (word == "N") return !reach_of(pat).non_digit;
  if (pat[0] != '!' && pat.find_first_of("*?[\\") == std::string_view::npos) return iequals(pat, word);
  return component_matches(classify_component(pat), word);
}

constexpr std::string_view kProtected[][3] = {
    {"data"}, {"storage"}, {"sdcard"}, {"proc"}, {"mnt"},
    {"data", "data"}, {"data", "user"}, {"data", "user_de"}, {"data", "media"}, {"data", "adb"},
    {"storage", "emulated"}, {"mnt", "sdcard"}, {"proc", "1"},
    {"data", "user", "N"}, {"data", "user_de", "N"}, {"data", "media", "N"}, {"storage", "emulated", "N"},
};

// Trailing components that match every name (a bare star and its look-alikes: "**", "?*",
// "[a-z]*", "!x") are stripped first: such a rule empties the directory before them. Wildcards
// elsewhere count as naming a protected directory when they can match its name.
bool protected_components(std::string_view t) {
  t = strip_match_all_tail(t);
  std::array<std::string_view, 3> c;
  size_t n = 0;
  bool shallow = for_each_component(t, [&](std::string_view comp) {
    if (n == c.size()) return false;
    c[n++] = comp;
    return true;
  });
  if (!shallow) return false;  // deeper than anything protected
  if (n == 0) return true;
  for (const auto& entry : kProtected) {
    size_t len = entry[2].empty() ? entry[1].empty() ? 1 : 2 : 3;
    if (len != n) continue;
    bool all = true;
    for (size_t k = 0; k < n && all; ++k) all = may_name(c[k], entry[k]);
    if (all) return true;
  }
  return false;
}

}  // namespace

std::string_view strip_match_all_tail(std::string_view t) {
  while (true) {
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    size_t s = t.rfind('/');
    size_t from = s == std::string_view::npos ? 0 : s + 1;
    if (from == t.size() || reach_of(t.substr(from)).literal) return t;
    t = t.substr(0, from);
  }
}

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
  return !for_each_component(t, [](std::string_view c) { return c != "." && c != ".."; });
}

bool is_protected_path(std::string_view t) {
  // The system call ends a name at a NUL: such a text names something else than it shows.
  if (t.empty() || t.find('\0') != std::string_view::npos) return true;
  strip_trailing_slashes(t);
  if (t == "*" || t == "." || t == "..") return true;
  if (t.ends_with("/*")) {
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
