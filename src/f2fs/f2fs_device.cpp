/*
 * Keeps the sysfs files of one F2FS file system and reads its counters or drives garbage
 * collection from them. Binding checks which files exist and stores their paths with the block
 * address range, which the readers and range_gc then use. The node and the sweep cursor are shared
 * by all callers and guarded by one mutex, so the _locked methods expect it to be held already.
 */
#include "f2fs/f2fs_device.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "core/paths.h"
#include "f2fs/f2fs_kernel.h"
#include "f2fs/sysfs_value.h"

namespace tidyd {
namespace {

constexpr size_t kMaxDirName = 4093;  // bytes before the final "/"

// An address file that reads as a number of at least 1, else 0.
uint64_t read_address(const std::string& path) {
  std::optional<int64_t> v = read_sysfs_int(path);
  return v && *v >= 1 ? static_cast<uint64_t>(*v) : 0;
}

uint64_t data_total_blocks() {
  struct statvfs st;
  if (statvfs(paths::host(paths::kDataMount).c_str(), &st) != 0) return 0;
  return st.f_blocks;
}

// The path of `name` in `dir` when it exists, else empty.
std::string present(const std::string& dir, const char* name) {
  std::string p = dir + name;
  return device_path_exists(p) ? p : std::string();
}

}  // namespace

F2fsDevice& f2fs_device() {
  static F2fsDevice instance;
  return instance;
}

bool F2fsDevice::bind(const std::string& dir, const std::string& device_name) {
  std::lock_guard lk(mu_);
  return bind_locked(dir, device_name);
}

void F2fsDevice::clear() {
  std::lock_guard lk(mu_);
  node_ = {};
}

F2fsNode F2fsDevice::node() const {
  std::lock_guard lk(mu_);
  return node_;
}

bool F2fsDevice::bind_locked(const std::string& dir_in, const std::string& device_name) {
  std::string dir = dir_in;
  // Only one trailing slash is removed, so "/" becomes empty and is refused.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir.size() > kMaxDirName) return false;
  dir += '/';
  F2fsNode n;
  n.blocks_file = present(dir, "unusable");
  n.segments_file = present(dir, "dirty_segments");
  // One of the two counters is enough to bind. The new node is built aside and stored only at the
  // end, so a refused directory leaves the earlier binding in place.
  if (n.blocks_file.empty() && n.segments_file.empty()) return false;
  n.moved_fg_file = present(dir, "moved_blocks_foreground");
  n.moved_bg_file = present(dir, "moved_blocks_background");
  n.main_blkaddr = read_address(dir + "main_blkaddr");
  n.end_blkaddr = read_address(dir + "end_blkaddr");
  if (n.end_blkaddr == 0) n.end_blkaddr = data_total_blocks();
  n.dir = std::move(dir);
  n.device_name = device_name;
  n.bound = true;
  node_ = std::move(n);
  return true;
}

std::optional<F2fsCounts> F2fsDevice::read_counts(int blocks_fd, int segments_fd) const {
  std::lock_guard lk(mu_);
  return counts_locked(blocks_fd, segments_fd);
}

std::optional<F2fsCounts> F2fsDevice::counts_locked(int blocks_fd, int segments_fd) const {
  if (node_.blocks_file.empty() && node_.segments_file.empty()) return std::nullopt;
  F2fsCounts c;
  for (auto [fd, path, out] : {std::tuple{blocks_fd, &node_.blocks_file, &c.blocks},
                               std::tuple{segments_fd, &node_.segments_file, &c.segments}}) {
    // A counter whose file was absent at binding stays 0, whereas one that exists but cannot be
    // read makes the whole result empty.
    if (path->empty()) continue;
    std::optional<int64_t> v = read_sysfs_int_either(fd, *path);
    if (!v || *v < 0) return std::nullopt;
    *out = static_cast<uint64_t>(*v);
  }
  return c;
}

int64_t F2fsDevice::moved_blocks(int fg_fd, int bg_fd) const {
  std::lock_guard lk(mu_);
  int64_t sum = 0;
  bool any = false;
  for (auto [fd, path] : {std::pair{fg_fd, &node_.moved_fg_file}, std::pair{bg_fd, &node_.moved_bg_file}}) {
    std::optional<int64_t> v = read_sysfs_int_either(fd, *path);
    if (!v || *v < 0) continue;
    sum += *v;
    any = true;
  }
  // -1 tells "neither counter could be read" apart from a real sum of 0; a single readable counter
  // is enough for a sum.
  return any ? sum : -1;
}

bool F2fsDevice::pending_discard() const {
  // node() returns a copy taken under the mutex, so the file is read without holding it.
  std::string dir = node().dir;
  if (dir.empty()) return false;
  std::optional<int64_t> v = read_sysfs_int(dir + "pending_discard");
  return v && *v >= 1;
}

void F2fsDevice::range_gc(int data_fd, int rounds) {
  uint64_t main, end, cursor;
  {
    // The lock covers only this copy and the write-back at the end, so other callers are not
    // blocked while the kernel collects.
    std::lock_guard lk(mu_);
    main = node_.main_blkaddr;
    end = node_.end_blkaddr;
    cursor = cursor_;
  }
  const F2fsKernelOps& k = f2fs_kernel();
  // Without a known start address no range can be given, so plain collection runs until a round
  // fails or all are done.
  if (main == 0) {
    int done = 0;
    while (done < rounds && k.gc(data_fd) == 0) ++done;
    return;
  }
  for (int i = 0; i < rounds; ++i) {
    // A cursor outside [main, end) restarts at main, which also catches one left over from an
    // earlier binding. With main 1000 and end 5000, a cursor of 4900 leaves at most 100 blocks,
    // while 5000 starts again at 1000.
    const uint64_t start = cursor >= main && cursor < end ? cursor : main;
    const uint64_t length = end > start ? std::min(end - start, kRangeBlocks) : kRangeBlocks;
    const int err = k.gc_range(data_fd, start, length);
    // A rejected range still uses up a round, so repeated rejections cannot loop forever.
    if (err == EINVAL) {
      cursor = main;
      continue;
    }
    if (err == EBUSY) break;  // the cursor stays: the next call retries this range
    // A short range was the last one of the main area: the sweep starts over.
    cursor = length < kRangeBlocks ? main : start + length;
  }
  std::lock_guard lk(mu_);
  cursor_ = cursor;
}

}  // namespace tidyd
