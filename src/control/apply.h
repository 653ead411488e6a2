// APPLY and APPLY_CHECKED: install a root-module zip through the root manager's installer.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// Returns "OK\n", "APPLY_FAIL\n", "MISSING_FILE\n", "INVALID_PATH\n" (or "APPLY_REFUSED\n").
std::string apply_file(std::string_view path, bool checked);

}  // namespace tidyd
