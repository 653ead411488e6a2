/*
 * Reads small value files with one pread each from offset 0 and parses them by hand. The integer
 * readers funnel into read_sysfs_int_fd and then parse_sysfs_int, so a missing file, a failed read
 * and malformed text all come out as the same empty optional. open_counter_file hands out a raw
 * descriptor that the caller owns and can read repeatedly through the descriptor-based readers.
 */
#include "f2fs/sysfs_value.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kIntBytes = 63;

// pread leaves the file offset alone, so one descriptor can be read again and again without a
// seek; only a signal interruption is retried.
ssize_t pread_full(int fd, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = pread(fd, buf, cap, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

std::optional<int64_t> parse_sysfs_int(std::string_view text) {
  text = trim(text);
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;  // 19 digits fit in 64 unsigned bits
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The magnitude is checked before the sign is applied, so the negation cannot overflow; the
  // price is that -9223372036854775808 yields nothing.
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  int64_t s = static_cast<int64_t>(v);
  return neg ? -s : s;
}

std::optional<int64_t> read_sysfs_int_fd(int fd) {
  if (fd < 0) return std::nullopt;
  char buf[kIntBytes];
  ssize_t n = pread_full(fd, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_sysfs_int(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<int64_t> read_sysfs_int(const std::string& device_path) {
  if (device_path.empty()) return std::nullopt;
  Fd fd(open(paths::host(device_path).c_str(), O_RDONLY | O_CLOEXEC));
  return read_sysfs_int_fd(fd.get());
}

std::optional<int64_t> read_sysfs_int_either(int fd, const std::string& device_path) {
  if (device_path.empty()) return std::nullopt;
  if (auto v = read_sysfs_int_fd(fd)) return v;
  return read_sysfs_int(device_path);
}

std::optional<std::string> read_sysfs_text_at(int dir_fd, const char* name) {
  Fd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buf[4095];
  ssize_t n = pread_full(fd.get(), buf, sizeof buf);
  // An empty file gives an empty string here, while read_sysfs_int_fd gives nothing for it.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

int open_counter_file(const std::string& device_path) {
  if (device_path.empty()) return -1;
  return open(paths::host(device_path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

bool device_path_exists(const std::string& device_path) {
  struct stat st;
  return stat(paths::host(device_path).c_str(), &st) == 0;
}

}  // namespace tidyd
