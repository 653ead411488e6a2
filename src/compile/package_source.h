// Where a compile run gets its packages: the package manager's list, or the system's package list
// file with the selection applied by uid.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

// Package names in list order; nullopt when neither the package manager nor the file gives any.
std::optional<std::vector<std::string>> compile_package_list(std::string_view apps);

// Names from "pm list packages" output: every "package:" line, a trailing CR removed.
std::vector<std::string> parse_pm_list(std::string_view text);

// Every line of a package list file ("name uid further fields") in file order; lines without a
// readable uid are left out.
struct PackageLine {
  std::string name;
  long long uid;
};
std::vector<PackageLine> parse_package_list_file(std::string_view text);

// Name -> uid, what the background thread compares between two readings of the file.
using PackageSnapshot = std::map<std::string, long long>;

// The package list file in use: the first of the two that can be read (the first when neither).
std::string_view package_list_path();
// Reads the file in use; false when it cannot be read.
bool read_package_snapshot(PackageSnapshot& out);

}  // namespace tidyd
