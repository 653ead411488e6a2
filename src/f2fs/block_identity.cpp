/*
 * Turns device numbers and paths into the kernel's block-device names by reading sysfs, and uses
 * such a name as the key to a device's holders and dm name. A path is resolved to its node first
 * and then goes through the same lookup by number. Failures come back as an empty string or list,
 * with no reason given.
 */
#include "f2fs/block_identity.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The base name of what a sysfs link points at.
std::string link_base(const std::string& device_path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(paths::host(device_path).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length must come from n. A target ending in
  // "/block/dm-5" gives "dm-5".
  return base_name(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string kernel_name_of(unsigned major, unsigned minor) {
  return link_base(std::string(paths::kSysDevBlock) + std::to_string(major) + ":" + std::to_string(minor));
}

std::string kernel_name_of_path(const std::string& device_path) {
  const std::string host = paths::host(device_path);
  // realpath allocates the result with malloc when given no buffer, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&free)> real(realpath(host.c_str(), nullptr), &free);
  if (!real) return {};
  struct stat st;
  if (stat(real.get(), &st) == 0 && S_ISBLK(st.st_mode)) {
    std::string k = kernel_name_of(major(st.st_rdev), minor(st.st_rdev));
    if (!k.empty()) return k;
  }
  // Without the node's number the file name is the kernel's (as ueventd names them).
  return base_name(real.get());
}

std::vector<std::string> holders_of(const std::string& kernel_name) {
  std::vector<std::string> out;
  if (kernel_name.empty()) return out;
  const std::string dir = std::string(paths::kSysClassBlock) + kernel_name + "/holders";
  Fd fd(open_dir_at(AT_FDCWD, paths::host(dir).c_str(), false));
  if (!fd) return out;
  DirReader reader(fd.get(), 4096);
  DirEntry e;
  while (reader.next(e)) out.emplace_back(e.name, e.length);
  return out;
}

std::string dm_name_of(const std::string& kernel_name) {
  if (kernel_name.empty()) return {};
  std::string text;
  // Only dm devices have this file, so a failed read is the normal outcome for a plain partition.
  if (read_file_capped(std::string(paths::kSysClassBlock) + kernel_name + "/dm/name", text, 4096) != 0) return {};
  return std::string(trim(text));
}

}  // namespace tidyd
