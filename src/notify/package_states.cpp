#include <string>

#include "notify/package_index.h"
#include "core/command_runner.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kStatesReplyCap = 67108864;
constexpr size_t kDumpCap = kStatesReplyCap + (8u << 20);
constexpr size_t kPmCap = 1u << 20;

std::string_view after_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The word after "key=" on the line, up to a blank.
std::string_view field(std::string_view line, std::string_view key) {
  size_t at = 0;
  while ((at = line.find(key, at)) != std::string_view::npos) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') break;
    at += key.size();
  }
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + key.size());
  return v.substr(0, v.find_first_of(" \t\r"));
}

// The decimal integer at the start of `v`, possibly negative.
bool parse_enabled(std::string_view v, long long& out) {
  bool neg = !v.empty() && v[0] == '-';
  if (neg) v.remove_prefix(1);
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    if (n < (1LL << 40)) n = n * 10 + (c - '0');
  }
  out = neg ? -n : n;
  return true;
}

}  // namespace

std::string PackageIndex::package_states() {
  std::string dump;
  if (!run_capture(paths::kDumpsys, {"dumpsys", "-t", "12", "package", "packages"}, dump, kDumpCap))
    return "FAIL PACKAGE_STATES\n";
  std::string reply(paths::kPackageStatesHeader);
  std::string current;
  bool in_package = false;
  for_each_line(dump, [&](std::string_view raw, bool) {
    std::string_view line = after_blanks(raw);
    // The section that follows repeats each updated system app with its factory state.
    if (line.starts_with("Hidden system packages:")) return false;
    if (line.starts_with("Package [")) {
      std::string_view rest = line.substr(9);
      size_t close = rest.find(']');
      in_package = close != std::string_view::npos;
      if (in_package) current.assign(rest.substr(0, close));
      return true;
    }
    if (!in_package || !line.starts_with("User 0:")) return true;
    long long enabled = 0;
    if (!parse_enabled(field(line, "enabled="), enabled)) return true;
    in_package = false;
    reply.append(current);
    reply.append(field(line, "hidden=") == "true" ? "\t1" : "\t0");
    reply.append(enabled == 2 ? "\t1" : "\t0");
    reply.append(field(line, "suspended=") == "true" ? "\t1\n" : "\t0\n");
    return reply.size() <= kStatesReplyCap;
  });
  return reply;
}

std::vector<std::string> PackageIndex::installed_packages(std::string_view filter) {
  Argv argv{"pm", "list", "packages"};
  if (!filter.empty()) argv.emplace_back(filter);
  std::string text;
  const bool listed = run_capture(paths::kPm, argv, text, kPmCap);
  if (!listed && read_file_capped(paths::kSavedPackageList, text, kPmCap) != 0) return {};
  std::vector<std::string> names;
  std::string saved;
  for_each_line(text, [&](std::string_view line, bool) {
    line = trim(line);
    if (line.starts_with("package:")) line.remove_prefix(8);
    if (is_valid_name(line, false)) {
      names.emplace_back(line);
      saved.append(line).push_back('\n');
    }
    return true;
  });
  // The full list is kept so that the compile task still has one when the package manager fails.
  if (listed && filter.empty() && !names.empty()) write_file_atomic(paths::kSavedPackageList, saved, 0644);
  return names;
}

}  // namespace tidyd
