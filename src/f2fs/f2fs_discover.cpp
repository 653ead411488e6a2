// Which sysfs node belongs to the data partition's block device.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "f2fs/block_identity.h"
#include "f2fs/f2fs_device.h"
#include "f2fs/sysfs_value.h"

namespace tidyd {
namespace {

struct Entry {
  std::string name;
  std::string path;  // device path, no final "/"
};

// The entries of the two sysfs trees, each tree's names in order so that "first" means the same
// on every run.
std::vector<Entry> list_entries() {
  std::vector<Entry> all;
  for (std::string_view root : {paths::kF2fsSysDir, paths::kMifsSysDir}) {
    Fd fd(open_dir_at(AT_FDCWD, paths::host(root).c_str(), false));
    if (!fd) continue;
    std::vector<std::string> names;
    DirReader reader(fd.get(), 8192);
    DirEntry e;
    while (reader.next(e)) names.emplace_back(e.name, e.length);
    std::sort(names.begin(), names.end());
    for (std::string& n : names) all.push_back({n, std::string(root) + n});
  }
  return all;
}

std::string first_line(const std::string& device_path) {
  std::string text;
  if (read_file_capped(device_path, text, 4096) != 0) return {};
  return std::string(trim(text.substr(0, text.find('\n'))));
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string device_numbers(const std::string& device) {
  struct stat st;
  if (stat(paths::host(device).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The entry whose "dev" is the device's major:minor, or whose "dev_name" names the device (older
// kernels have these files; current ones have neither).
std::string identity_match(const std::vector<Entry>& entries, const std::string& numbers, const std::string& device,
                           const std::string& base) {
  for (const Entry& e : entries) {
    if (!numbers.empty() && first_line(e.path + "/dev") == numbers) return e.path;
    std::string name = first_line(e.path + "/dev_name");
    if (name.empty() || base.empty()) continue;
    if (name == base || name == device || ends_with(name, base)) return e.path;
  }
  return {};
}

bool is_dir(const std::string& device_path) {
  struct stat st;
  return stat(paths::host(device_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names a node is commonly given for a device whose own name matched nothing.
std::string guess_dir(const std::string& b) {
  const std::string guesses[] = {b, "dm-" + b, b + "p1", b + "p2", "dm-" + b + "p1"};
  for (std::string_view root : {paths::kF2fsSysDir, paths::kMifsSysDir})
    for (const std::string& g : guesses)
      if (is_dir(std::string(root) + g)) return std::string(root) + g;
  return {};
}

// Block devices only: "features" and the like are no instance.
bool candidate_name(std::string_view n) {
  for (std::string_view p : {"dm-", "sda", "sdb", "mmcblk", "nvme", "loop"})
    if (n.substr(0, p.size()) == p) return true;
  return false;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The node the kernel names after the device itself, or after a dm device stacked on it.
std::string node_of_kernel_name(const std::string& kernel) {
  if (kernel.empty() || kernel.find('/') != std::string::npos) return {};
  std::vector<std::string> names{kernel};
  for (std::string& h : holders_of(kernel)) names.push_back(std::move(h));
  for (const std::string& n : names)
    for (std::string_view root : {paths::kF2fsSysDir, paths::kMifsSysDir})
      if (is_dir(std::string(root) + n)) return std::string(root) + n;
  return {};
}

// A listed dm device whose mapper name is the fstab's by-name ("userdata").
std::string dm_name_match(const std::vector<Entry>& entries, const std::string& base) {
  if (base.empty()) return {};
  for (const Entry& e : entries)
    if (e.name.starts_with("dm-") && dm_name_of(e.name) == base) return e.path;
  return {};
}

bool nonzero(const std::optional<F2fsCounts>& c) { return c && (c->blocks != 0 || c->segments != 0); }

}  // namespace

bool F2fsDevice::discover(const std::string& device) {
  DataMount m;
  m.device = device;
  return discover(m);
}

bool F2fsDevice::discover(const DataMount& mount) {
  std::lock_guard lk(mu_);
  if (node_.bound && !node_.dir.empty() && nonzero(counts_locked(-1, -1))) return true;
  node_ = {};
  const std::vector<Entry> entries = list_entries();
  const std::string& device = mount.device;
  const std::string base = device.empty() ? std::string() : base_name(device);
  std::string kernel = mount.has_number ? kernel_name_of(mount.major, mount.minor) : std::string();
  if (kernel.empty() && !device.empty()) kernel = kernel_name_of_path(device);
  std::string found = node_of_kernel_name(kernel);  // the node found for the device itself
  if (found.empty()) found = dm_name_match(entries, base);
  if (found.empty() && !device.empty()) {
    const std::string numbers = mount.has_number ? std::to_string(mount.major) + ":" + std::to_string(mount.minor)
                                                 : device_numbers(device);
    found = identity_match(entries, numbers, device, base);
    if (found.empty() && !base.empty()) found = guess_dir(base);
  }
  // The mount or the fstab named a device that sysfs knows: another node (say /metadata's) is
  // no answer.
  const bool identified = !kernel.empty() && device_path_exists(std::string(paths::kSysClassBlock) + kernel);
  std::string fallback;  // the first node that bound with both counts 0
  if (!found.empty() && bind_locked(found, base)) {
    std::optional<F2fsCounts> c = counts_locked(-1, -1);
    if (nonzero(c) || (c && identified)) return true;
    if (c) fallback = found;
  } else {
    found.clear();
    if (identified) return false;
  }
  for (const Entry& e : entries) {
    if (!candidate_name(e.name) || (!found.empty() && e.path != found)) continue;
    if (!bind_locked(e.path, base)) continue;
    std::optional<F2fsCounts> c = counts_locked(-1, -1);
    if (nonzero(c)) return true;
    if (c && fallback.empty()) fallback = e.path;
  }
  if (!fallback.empty() && bind_locked(fallback, base)) return true;
  node_ = {};
  return false;
}

}  // namespace tidyd
