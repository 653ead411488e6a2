// Free-space figures of file systems, in KiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidyd {

struct DiskFigures {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t avail = 0;
};

// "DISK total used avail\n" for /data alone; empty when /data cannot be read.
std::string disk_data_line();
// The same line summed over the system's partitions, every file system counted once and
// tmpfs, FUSE and overlay left out.
std::string disk_all_line();

}  // namespace tidyd
