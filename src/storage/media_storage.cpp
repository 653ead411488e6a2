#include "storage/media_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/dir_reader.h"
#include "core/paths.h"
#include "storage/rule_screen.h"

namespace tidyd {

std::string storage_relative(std::string_view path, bool allow_user_root) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return {};
  std::string canonical = normalise_pattern(path);
  std::string_view base = paths::kStorageBase;
  if (canonical.size() <= base.size() + 1 || canonical.compare(0, base.size(), base) != 0 ||
      canonical[base.size()] != '/')
    return {};
  if (has_dot_component(canonical)) return {};
  std::string rel = canonical.substr(base.size() + 1);
  size_t user_end = rel.find('/');
  std::string_view user = std::string_view(rel).substr(0, user_end);
  if (user.empty() || user.find_first_not_of("0123456789") != std::string_view::npos) return {};
  if (user_end == std::string::npos) return allow_user_root ? rel : std::string{};
  if (is_protected_path(canonical)) return {};
  return rel;
}

Fd open_storage_dir(std::string_view relative, bool create) {
  Fd dir(open_dir_at(AT_FDCWD, paths::host(paths::kStorageBase).c_str(), false));
  std::string name;
  while (dir && !relative.empty()) {
    size_t slash = relative.find('/');
    name.assign(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (name.empty()) continue;
    int fd = open_dir_at(dir.get(), name.c_str(), true);
    if (fd < 0 && errno == ENOENT && create) {
      if (mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
      fd = open_dir_at(dir.get(), name.c_str(), true);
    }
    dir.reset(fd);
  }
  return dir;
}

std::string storage_device_path(std::string_view relative) {
  std::string out(paths::kStorageBase);
  if (!relative.empty()) out.append("/").append(relative);
  return out;
}

}  // namespace tidyd
