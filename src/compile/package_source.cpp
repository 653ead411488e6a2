#include "compile/package_source.h"

#include <unistd.h>

#include "compile/compile_settings.h"
#include "core/command_runner.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kListCap = 1u << 20;
constexpr int kListSeconds = 20;
constexpr std::string_view kPackageListFiles[] = {paths::kFirstPackageList, paths::kSystemPackageList};

}  // namespace

std::vector<std::string> parse_pm_list(std::string_view text) {
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view line, bool) {
    if (!line.starts_with("package:")) return true;
    line.remove_prefix(8);
    if (line.ends_with('\r')) line.remove_suffix(1);
    names.emplace_back(line);
    return true;
  });
  return names;
}

std::vector<PackageLine> parse_package_list_file(std::string_view text) {
  std::vector<PackageLine> out;
  for_each_line(text, [&](std::string_view line, bool) {
    size_t blank = line.find(' ');
    if (blank == 0 || blank == std::string_view::npos) return true;
    std::string_view rest = line.substr(blank + 1);
    std::string_view uid_text = rest.substr(0, rest.find_first_of(" \r"));
    int uid = 0;
    // A line without a readable uid is no package line (garbage, a truncated write).
    if (parse_int32(uid_text, uid) && uid >= 0) out.push_back({std::string(line.substr(0, blank)), uid});
    return true;
  });
  return out;
}

std::string_view package_list_path() {
  for (std::string_view p : kPackageListFiles)
    if (access(paths::host(p).c_str(), R_OK) == 0) return p;
  return kPackageListFiles[0];
}

bool read_package_snapshot(PackageSnapshot& out) {
  std::string text;
  if (read_file_capped(package_list_path(), text) != 0) return false;
  out.clear();
  for (PackageLine& p : parse_package_list_file(text)) out.emplace(std::move(p.name), p.uid);
  return true;
}

std::optional<std::vector<std::string>> compile_package_list(std::string_view apps) {
  Argv argv{"pm", "list", "packages"};
  if (std::string_view flag = selection_flag(apps); !flag.empty()) argv.emplace_back(flag);
  std::string out;
  if (run_timed(paths::kPm, argv, false, out, kListCap, kListSeconds)) {
    std::vector<std::string> names = parse_pm_list(out);
    if (!names.empty()) return names;
  }
  // A file that holds no package line at all (garbage, empty) does not count as a list.
  std::vector<PackageLine> lines;
  std::string text;
  for (std::string_view p : kPackageListFiles) {
    if (read_file_capped(p, text) != 0) continue;
    lines = parse_package_list_file(text);
    if (!lines.empty()) break;
  }
  if (lines.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (PackageLine& p : lines)
    if (selection_keeps_uid(apps, p.uid)) names.push_back(std::move(p.name));
  return names;
}

}  // namespace tidyd
