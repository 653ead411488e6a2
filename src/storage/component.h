// One path component of a cleaning pattern: its kind and the test of a directory entry's name.
// All comparisons are ASCII case-insensitive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidyd {

enum class ComponentKind : uint8_t { Literal, Any, Prefix, Suffix, Infix, PrefixSuffix, Glob };

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool iequals(std::string_view a, std::string_view b);
// `text` contains `needle_lower` (already lowercased) somewhere, ignoring ASCII case.
bool icontains(std::string_view text, std::string_view needle_lower);

struct Component {
  std::string text;   // as written
  std::string lower;  // lowercased, what the tests compare against
  ComponentKind kind = ComponentKind::Literal;
  bool has_first = false;  // the component begins with a literal character...
  char first = 0;          // ...this one, lowercased
  uint16_t min_length = 0;  // shortest name that can match
  uint16_t star = 0;        // PrefixSuffix: position of the star
};

Component classify_component(std::string_view text);
bool component_matches(const Component& c, std::string_view name);
// The full matcher: "*", "?", bracket classes ("!" negation, ranges, "\" escapes), a leading
// "!" inverting the whole component.
bool glob_match(std::string_view pattern_lower, std::string_view name);

}  // namespace tidyd
