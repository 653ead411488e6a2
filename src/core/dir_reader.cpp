/*
 * Iterates over raw getdents64 records. One call fills the buffer with a batch, next hands the
 * records out one by one and refills when the batch is used up, so an entry's name points into the
 * buffer and must be copied to outlive the following calls.
 */
#include "core/dir_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tidyd {

std::atomic<bool> g_noatime_allowed{true};

int open_dir_at(int dirfd, const char* name, bool nofollow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
  if (g_noatime_allowed.load(std::memory_order_relaxed)) {
    int fd = openat(dirfd, name, flags | O_NOATIME);
    // Other errors, such as ENOENT, go straight back to the caller; a permission refusal alone
    // falls through to the plain open.
    if (fd >= 0 || (errno != EPERM && errno != EACCES)) return fd;
    g_noatime_allowed.store(false, std::memory_order_relaxed);
  }
  return openat(dirfd, name, flags);
}

DirReader::DirReader(int fd, size_t buffer_bytes)
    : fd_(fd), size_(buffer_bytes), own_(std::make_unique<char[]>(buffer_bytes)), buf_(own_.get()) {}

DirReader::DirReader(int fd, char* buffer, size_t buffer_bytes)
    : fd_(fd), size_(buffer_bytes), buf_(buffer) {}

void DirReader::rewind() {
  lseek(fd_, 0, SEEK_SET);
  pos_ = end_ = 0;
  error_ = 0;
  done_ = false;
}

bool DirReader::next(DirEntry& out) {
  while (true) {
    if (pos_ >= end_) {
      if (done_) return false;
      ssize_t n;
      do {
        n = getdents64(fd_, buf_, size_);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n < 0) error_ = errno;
        // End and failure both latch here, so further calls return false without a system call
        // until rewind.
        done_ = true;
        return false;
      }
      pos_ = 0;
      end_ = static_cast<size_t>(n);
    }
    auto* d = reinterpret_cast<struct dirent64*>(buf_ + pos_);
    pos_ += d->d_reclen;
    const char* nm = d->d_name;
    if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
    out.name = nm;
    out.length = std::strlen(nm);
    out.type = d->d_type;
    return true;
  }
}

}  // namespace tidyd
