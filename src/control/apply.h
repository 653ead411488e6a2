// APPLY and APPLY_CHECKED: install a root-module zip through the root manager's installer.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// Returns "OK\n", "APPLY_FAIL\n", "MISSING_FILE\n", "INVALID_PATH\n" (or "APPLY_REFUSED\n").
// A path outside the import prefix is first mapped by `storage_path` (the storage roots: a path
// under shared storage names the real file).
std::string apply_file(std::string_view path, bool checked, std::string (*storage_path)(std::string_view));

}  // namespace tidyd
