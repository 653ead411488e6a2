// Small kernel value files: read with a fixed buffer from offset 0 and parsed by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tidyd {

// A decimal integer with an optional sign, blanks and line feeds around it; nothing else.
std::optional<int64_t> parse_sysfs_int(std::string_view text);

// At most 63 bytes from offset 0 of an open file, parsed.
std::optional<int64_t> read_sysfs_int_fd(int fd);
// The same by device path (opened read-only, close-on-exec).
std::optional<int64_t> read_sysfs_int(const std::string& device_path);
// Through `fd` when it is open and reads, else by `device_path`; nothing when the path is empty.
std::optional<int64_t> read_sysfs_int_either(int fd, const std::string& device_path);

// The whole text of a small file relative to `dir_fd` (up to 4095 bytes); nothing when it does
// not open or read.
std::optional<std::string> read_sysfs_text_at(int dir_fd, const char* name);

// A count or counter file opened for re-reading: read-only, non-blocking, close-on-exec, not
// following a final link; -1 for an empty path.
int open_counter_file(const std::string& device_path);

// Whether a device path exists (any type).
bool device_path_exists(const std::string& device_path);

}  // namespace tidyd
