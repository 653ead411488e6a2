#include "compile/compile_command.h"

#include <string>

#include "compile/compile_settings.h"
#include "core/command_runner.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// The reset mode's filters, each tried only after the one before failed.
constexpr std::string_view kResetFilters[] = {"verify", "extra", "speed-profile"};

Argv compile_args(std::string_view tool, std::string_view filter, std::string_view package, bool force,
                  bool reset) {
  Argv argv{std::string(tool)};
  if (tool == "cmd") argv.emplace_back("package");
  argv.emplace_back("compile");
  if (reset) {
    argv.emplace_back("--reset");
  } else {
    argv.emplace_back("-m");
    argv.emplace_back(filter);
    if (force) argv.emplace_back("-f");
  }
  argv.emplace_back(package);
  return argv;
}

bool run_with_fallback(std::string_view filter, std::string_view package, bool force, bool reset) {
  if (package.empty()) return false;
  if (run_supervised(paths::kCmd, compile_args("cmd", filter, package, force, reset), false)) return true;
  if (g_cancel.load()) return false;
  return run_supervised(paths::kPm, compile_args("pm", filter, package, force, reset), false);
}

}  // namespace

bool compile_with_filter(std::string_view filter, std::string_view package, bool force) {
  return run_with_fallback(filter, package, force, false);
}

bool compile_reset(std::string_view package) { return run_with_fallback({}, package, false, true); }

bool compile_package(int mode_code, std::string_view package, bool force) {
  if (g_cancel.load()) return false;
  switch (mode_code) {
    case kModeReset:
      for (std::string_view filter : kResetFilters) {
        if (g_cancel.load()) return false;
        if (compile_with_filter(filter, package, true)) return true;
      }
      return false;
    case kModeSpace:
      return compile_reset(package);
    case kModeUnsupported:
      return false;
    default:
      return compile_with_filter(compile_mode_filter(mode_code), package, force);
  }
}

}  // namespace tidyd
