// The one file reader and the one atomic writer of the daemon. Paths are device paths; they are
// mapped to host paths here, at the system call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidyd {

inline constexpr size_t kFileCap = 67108864;  // 64 MiB: no settings or rule file is larger

// Reads a whole file into `out`. Returns 0 or an errno value (EFBIG when past `cap`); after a
// read error `out` holds what was read before it.
int read_file_capped(std::string_view path, std::string& out, size_t cap = kFileCap);

// Same, on an already open descriptor (from its current offset for non-regular files).
int read_fd_capped(int fd, std::string& out, size_t cap = kFileCap);

// Replaces `path` atomically: temporary file beside it, write, fchmod, fsync, rename.
// The old file is untouched on any failure.
bool write_file_atomic(std::string_view path, std::string_view bytes, mode_t mode = 0644);

// Test seam: the calls of the atomic writer that order it (null restores the system's).
struct AtomicWriteCalls {
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
void fileio_set_calls_for_test(const AtomicWriteCalls* calls);

// Writes all of `bytes`, continuing after short writes and retrying interrupted ones.
bool write_all(int fd, std::string_view bytes);

// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim(std::string_view s);

// The strict integer rule of the settings: optional sign, decimal digits only, signed 32-bit.
bool parse_int32(std::string_view s, int& out);

// Plain decimal digits only (a length field of the protocol), at most 19 of them.
bool parse_length(std::string_view s, uint64_t& out);

// Monotonic and boot-time clocks in nanoseconds.
long long mono_ns();

}  // namespace tidyd
