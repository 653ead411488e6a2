#include "control/sections.h"

namespace tidyd {

std::string section_set(std::string_view) { return "INVALID_SET\n"; }

}  // namespace tidyd
