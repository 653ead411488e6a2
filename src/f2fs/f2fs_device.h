// The data partition's F2FS instance: which sysfs node belongs to it, its dirty counts, its
// moved-block counters and the range garbage collection with its cursor.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "f2fs/data_partition.h"

namespace tidyd {

struct F2fsCounts {
  uint64_t blocks = 0;    // "unusable": dirty blocks (脏块)
  uint64_t segments = 0;  // "dirty_segments": dirty segments (脏段)
};

// A bound node (device paths). Empty file paths: the node has no such file.
struct F2fsNode {
  bool bound = false;
  std::string dir;          // ends in "/"
  std::string device_name;  // base name of the block device it was found for (may be empty)
  std::string blocks_file;
  std::string segments_file;
  std::string moved_fg_file;
  std::string moved_bg_file;
  uint64_t main_blkaddr = 0;  // 0: unknown
  uint64_t end_blkaddr = 0;   // 0: unknown
};

class F2fsDevice {
 public:
  // Blocks the range garbage collection asks for at once.
  static constexpr uint64_t kRangeBlocks = 512;

  // Binds the node of the mounted /data: by the mount's device number, else by its device path
  // (links resolved, a dm device over it, its dm name), else by the node's own files; only when
  // none of these identifies the device are the listed nodes tried. True when a node is bound.
  bool discover(const DataMount& mount);
  // The same for a device path alone (may be empty).
  bool discover(const std::string& device);
  // Binds `dir` directly; false when it is no F2FS node.
  bool bind(const std::string& dir, const std::string& device_name = {});
  void clear();
  F2fsNode node() const;

  // Both counts, through the handles when they are open and read, else by path. A file the node
  // lacks counts 0; nothing when it has neither or a present one does not read.
  std::optional<F2fsCounts> read_counts(int blocks_fd = -1, int segments_fd = -1) const;
  // Sum of the moved-block counters that read and are not negative; -1 when none does.
  int64_t moved_blocks(int fg_fd = -1, int bg_fd = -1) const;
  // Whether the node has discards waiting.
  bool pending_discard() const;

  // Up to `rounds` garbage-collection calls on the partition of `data_fd`: ranges of 512 blocks
  // from the cursor when the main area is known, else plain background rounds.
  void range_gc(int data_fd, int rounds);

 private:
  bool bind_locked(const std::string& dir, const std::string& device_name);
  std::optional<F2fsCounts> counts_locked(int blocks_fd, int segments_fd) const;

  mutable std::mutex mu_;
  F2fsNode node_;
  uint64_t cursor_ = 0;  // next range start; kept for the life of the process
};

// The process-wide instance, kept between runs.
F2fsDevice& f2fs_device();

}  // namespace tidyd
