// The built-in pattern lists (rules/<name>.txt compiled into the program), one entry a line.
#pragma once

#include <string_view>
#include <vector>

namespace tidyd {

// Entries of rules/<name>.txt: trimmed, without empty lines and "#" comments.
std::vector<std::string_view> builtin_list(std::string_view name);

// The exclusions every rule task starts from.
inline constexpr std::string_view kBuiltinExclusions = "exclusions";

}  // namespace tidyd
