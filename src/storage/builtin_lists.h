// The built-in pattern lists (rules/<name>.txt compiled into the program), one entry a line.
#pragma once

#include <string_view>
#include <vector>

#include "core/fileio.h"
#include "core/lines.h"

namespace tidyd {

// Entries of rules/<name>.txt: trimmed, without empty lines and "#" comments.
std::vector<std::string_view> builtin_list(std::string_view name);

// Calls fn(rule) for every line of a rule text that holds a rule: trimmed, not empty, not a
// "#" comment. Shared by the built-in lists and the user's rule files.
template <class F>
void for_each_rule_line(std::string_view text, F&& fn) {
  for_each_line(text, [&](std::string_view line, bool) {
    line = trim(line);
    if (!line.empty() && line[0] != '#') fn(line);
    return true;
  });
}

// The exclusions every rule task starts from.
inline constexpr std::string_view kBuiltinExclusions = "exclusions";

}  // namespace tidyd
