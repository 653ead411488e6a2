// Directory opens and the one directory-entry reader (getdents64 batches) of the daemon's walks.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tidyd {

// Directory opens ask for O_NOATIME until the kernel refuses it once (EPERM or EACCES); from then
// on the whole process stops asking.
extern std::atomic<bool> g_noatime_allowed;

// Opens `name` relative to `dirfd` (or AT_FDCWD) as a directory, read-only, close-on-exec,
// O_NOATIME while allowed, O_NOFOLLOW when `nofollow`. Returns the descriptor or -1 (errno set).
int open_dir_at(int dirfd, const char* name, bool nofollow);

struct DirEntry {
  const char* name;
  size_t length;
  unsigned char type;  // DT_* as the file system reports it
};

// Reads the entries of an open directory in batches; "." and ".." are skipped.
class DirReader {
 public:
  explicit DirReader(int fd, size_t buffer_bytes = 32768);
  // Uses the caller's buffer (at least 1 KiB), so that walks allocate nothing per directory.
  DirReader(int fd, char* buffer, size_t buffer_bytes);
  // False at the end or on a read error (error() then holds errno).
  bool next(DirEntry& out);
  int error() const { return error_; }
  // Starts over from the beginning of the directory.
  void rewind();

 private:
  int fd_;
  size_t size_;
  std::unique_ptr<char[]> own_;
  char* buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int error_ = 0;
  bool done_ = false;
};

}  // namespace tidyd
