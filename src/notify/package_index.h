// Facts about Android packages: the companion app's identity, package states, installed packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

struct Identity {
  unsigned uid;
  unsigned gid;
};

struct PackageIndex {
  // The companion app's uid and gid, looked up anew on every call.
  static std::optional<Identity> companion_identity();
  // The PACKAGE_STATES reply.
  static std::string package_states();
  // basic: 1..255 bytes of [A-Za-z0-9_.]; strict adds: a dot, none at either end, no "..".
  static bool is_valid_name(std::string_view name, bool strict);
  // `pm list packages [filter]`, falling back to the saved package list file.
  static std::vector<std::string> installed_packages(std::string_view filter = {});
};

}  // namespace tidyd
