#include "control/apply.h"

namespace tidyd {

std::string apply_file(std::string_view, bool) { return "APPLY_FAIL\n"; }

}  // namespace tidyd
