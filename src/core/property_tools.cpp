#include "core/property_tools.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/command_runner.h"
#include "core/paths.h"
#include "platform/properties.h"

namespace tidyd {
namespace {

// A property value is at most 92 bytes (long read-only ones a few kilobytes); a line more is noise.
constexpr size_t kValueCap = 8192;

// Names go to the tools as arguments, never through a shell; one that could read as an option
// or hold a line break is refused.
bool name_ok(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '-') return false;
  for (char c : name)
    if (c == '\n' || c == '\r' || c == '\0' || c == ' ') return false;
  return true;
}

std::optional<std::string> getprop(std::string_view name) {
  if (!name_ok(name)) return std::nullopt;
  std::string out;
  if (!run_capture(paths::kGetprop, {"getprop", std::string(name)}, out, kValueCap)) return std::nullopt;
  return out;
}

bool setprop(std::string_view name, std::string_view value) {
  if (!name_ok(name) || value.find('\n') != std::string_view::npos) return false;
  return run_drain(paths::kSetprop, {"setprop", std::string(name), std::string(value)});
}

}  // namespace

void install_property_tools() { platform::set_property_tools({.get = getprop, .set = setprop}); }

}  // namespace tidyd
