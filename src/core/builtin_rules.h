// The built-in pattern lists of rules/, compiled into the binary.
#pragma once

#include <string_view>

namespace tidyd {

// Text of rules/<name>.txt; empty when there is no such list.
std::string_view builtin_rule_text(std::string_view name);

}  // namespace tidyd
