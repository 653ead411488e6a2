// System properties: the C library's property calls where it has them (Android's bionic),
// otherwise one file per property in a directory (the simulated device).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidyd::platform {

// Host directory of the file-per-property fallback.
void set_property_dir(std::string host_dir);

std::optional<std::string> property_get(std::string_view name);
bool property_set(std::string_view name, std::string_view value);

// Waits until the property exists and its value differs from `old_value`, or `timeout_ms`
// passes (-1: no limit). Returns the value seen last (nullopt while it does not exist).
std::optional<std::string> property_wait_change(std::string_view name, std::string_view old_value,
                                                int timeout_ms);

// True when the platform's own property calls are in use.
bool native_properties();

}  // namespace tidyd::platform
