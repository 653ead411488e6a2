/*
 * Turns statfs results into KiB totals for a protocol line, either for one mount or summed over a
 * fixed list of partitions. Both entry points share the same conversion and formatting helpers.
 * They differ on failure: the single-mount line comes back empty, while the sum skips a path it
 * cannot read and still returns a line, with zeros if nothing qualified.
 */
#include "control/disk_figures.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <vector>

#include "core/paths.h"

namespace tidyd {
namespace {

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kFuseMagic = 0x65735546;
constexpr long kOverlayMagic = 0x794C7630;
constexpr size_t kMaxFileSystems = 16;

constexpr std::string_view kAllPaths[] = {
    "/data",    "/",        "/system", "/system_ext", "/vendor", "/product",
    "/odm",     "/cache",   "/metadata", "/cust",     "/mi_ext", "/mnt/vendor/persist",
};

DiskFigures figures_of(const struct statfs& fs) {
  // A block size of 4096 gives a factor of 4, so 1000 blocks become 4000 KiB.
  uint64_t kib = static_cast<uint64_t>(fs.f_bsize) / 1024;
  if (kib == 0) kib = 1;
  DiskFigures f;
  f.total = static_cast<uint64_t>(fs.f_blocks) * kib;
  // The clamp keeps the subtraction below from wrapping. Since f_bavail leaves out blocks reserved
  // for root, those count as used.
  f.avail = std::min<uint64_t>(static_cast<uint64_t>(fs.f_bavail) * kib, f.total);
  f.used = f.total - f.avail;
  return f;
}

std::string line_of(const DiskFigures& f) {
  return "DISK " + std::to_string(f.total) + " " + std::to_string(f.used) + " " + std::to_string(f.avail) + "\n";
}

}  // namespace

std::string disk_data_line() {
  struct statfs fs;
  if (statfs(paths::host("/data").c_str(), &fs) != 0) return {};
  return line_of(figures_of(fs));
}

std::string disk_all_line() {
  DiskFigures sum;
  std::vector<dev_t> seen;
  for (std::string_view p : kAllPaths) {
    const std::string host = paths::host(p);
    struct stat st;
    struct statfs fs;
    if (stat(host.c_str(), &st) != 0 || statfs(host.c_str(), &fs) != 0) continue;
    if (fs.f_blocks == 0) continue;
    long magic = static_cast<long>(fs.f_type);
    if (magic == kTmpfsMagic || magic == kFuseMagic || magic == kOverlayMagic) continue;
    // Paths on the same device, such as / and /system on one partition, add their figures once.
    if (std::find(seen.begin(), seen.end(), st.st_dev) != seen.end()) continue;
    if (seen.size() >= kMaxFileSystems) break;
    seen.push_back(st.st_dev);
    DiskFigures f = figures_of(fs);
    sum.total += f.total;
    sum.used += f.used;
    sum.avail += f.avail;
  }
  return line_of(sum);
}

}  // namespace tidyd
