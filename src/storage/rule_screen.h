// Normalising of cleaning patterns and exclusions, and the safety screen that keeps the storage
// roots and the system's top directories out of reach of any rule.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// Doubled slashes collapsed, trailing slashes stripped (one character kept), a storage alias
// rewritten to its canonical root.
std::string normalise_pattern(std::string_view text);

// True when a rule with this text must not be used: empty, a bare "*", "." or "..", or naming
// (directly or through "/*") a protected directory or one of its aliases.
bool is_protected_path(std::string_view text);

// `text` without its trailing components that match every name ("*", "**", "?*", "[a-z]*",
// "!x") and the slashes before them; "" when nothing else is left.
std::string_view strip_match_all_tail(std::string_view text);

// True when some component is "." or "..": such a text names a parent or the directory itself.
bool has_dot_component(std::string_view text);

// The whole screen of a normalised pattern: not protected and free of dot components.
inline bool pattern_is_safe(std::string_view normalised) {
  return !normalised.empty() && !has_dot_component(normalised) && !is_protected_path(normalised);
}

}  // namespace tidyd
