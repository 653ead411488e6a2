#include "notify/package_index.h"

#include <sys/stat.h>

#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// A package list is trusted only when the system (or root) owns it and nobody else may write it.
bool trusted_list(const std::string& host) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 1000 && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<unsigned> uid_in_list(std::string_view text) {
  const std::string_view pkg = paths::kCompanionPackage;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.size() <= pkg.size() + 1 || line.compare(0, pkg.size(), pkg) != 0 || line[pkg.size()] != ' ')
      continue;
    std::string_view rest = line.substr(pkg.size() + 1);
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 6) continue;
    unsigned long v = 0;
    bool digits = true;
    for (char c : rest.substr(0, sp)) {
      if (c < '0' || c > '9') digits = false;
      else v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && v >= 10000 && v <= 99999) return static_cast<unsigned>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Identity> PackageIndex::companion_identity() {
  for (std::string_view dir : paths::kCompanionDataDirs) {
    struct stat st;
    if (stat(paths::host(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid >= 10000)
      return Identity{st.st_uid, st.st_gid};
  }
  for (std::string_view list : {paths::kFirstPackageList, paths::kSystemPackageList}) {
    if (!trusted_list(paths::host(list))) continue;
    std::string text;
    if (read_file_capped(list, text, 16 << 20) != 0) continue;
    if (auto uid = uid_in_list(text)) return Identity{*uid, *uid};
  }
  return std::nullopt;
}

bool PackageIndex::is_valid_name(std::string_view name, bool strict) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  if (!strict) return true;
  return name.find('.') != std::string_view::npos && name.front() != '.' && name.back() != '.' &&
         name.find("..") == std::string_view::npos;
}

}  // namespace tidyd
