// SECTION_SET: one key of a memory-management or redirect-monitor settings file.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// `args` is "section key value"; returns "UPDATED\n" or "INVALID_SET\n".
std::string section_set(std::string_view args);

}  // namespace tidyd
