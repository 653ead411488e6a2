// One package through the package manager's compile commands: "cmd package compile", and "pm
// compile" when that fails for a reason other than a stop request.
#pragma once

#include <string_view>

namespace tidyd {

bool compile_with_filter(std::string_view filter, std::string_view package, bool force);
// Drops the package's compiled code ("--reset").
bool compile_reset(std::string_view package);
// False when cancelled; otherwise the result of the mode's commands.
bool compile_package(int mode_code, std::string_view package, bool force);

}  // namespace tidyd
