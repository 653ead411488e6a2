#include "storage/mount_points.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && f.size() - i >= 4) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(f[i + 1]) && oct(f[i + 2]) && oct(f[i + 3])) {
        out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += f[i];
  }
  return out;
}

}  // namespace

void MountPoints::parse(std::string_view text) {
  points_.clear();
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    std::string_view rest = line;
    for (int field = 0; field < 4 && !rest.empty(); ++field) {
      size_t sp = rest.find(' ');
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    std::string_view point = rest.substr(0, rest.find(' '));
    if (!point.empty()) points_.push_back(unescape(point));
  }
  std::sort(points_.begin(), points_.end());
}

void MountPoints::load() {
  std::string text;
  if (read_file_capped(paths::kSelfMountInfo, text) != 0) text.clear();
  parse(text);
}

bool MountPoints::any_below(std::string_view dir) const {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  std::string prefix = std::string(dir) + "/";
  if (dir == "/") prefix = "/";
  auto it = std::upper_bound(points_.begin(), points_.end(), prefix);
  // Points below `dir` sort right after the prefix (and "/" sorts before every other byte there).
  for (; it != points_.end() && it->starts_with(prefix); ++it)
    if (it->size() > prefix.size()) return true;
  return false;
}

bool MountPoints::is_mount_point(std::string_view path) const {
  return std::binary_search(points_.begin(), points_.end(), std::string(path));
}

std::string fd_path(int fd) {
  char buf[PATH_MAX];
  std::string link = paths::host(std::string(paths::kSelfFdDir) + "/" + std::to_string(fd));
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tidyd
