// System properties: the C library's property calls where it has them (Android's bionic),
// otherwise the device's own getprop and setprop, run through the way core installs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidyd::platform {

// How the property tools are run where the C library has no property calls. `get` gives the
// value getprop prints (nullopt when it could not run); `set` whether setprop succeeded.
struct PropertyTools {
  std::optional<std::string> (*get)(std::string_view name) = nullptr;
  bool (*set)(std::string_view name, std::string_view value) = nullptr;
};
void set_property_tools(PropertyTools tools);

// nullopt when the property is not set: as on Android, an empty value is no value.
std::optional<std::string> property_get(std::string_view name);
bool property_set(std::string_view name, std::string_view value);

// Waits until the property exists and its value differs from `old_value`, or `timeout_ms`
// passes (-1: no limit). Returns the value seen last (nullopt while it does not exist).
std::optional<std::string> property_wait_change(std::string_view name, std::string_view old_value,
                                                int timeout_ms);

// True when the platform's own property calls are in use.
bool native_properties();

}  // namespace tidyd::platform
