/*
 * Reads whole files up to a size cap, replaces files through a temporary name, and strictly parses
 * decimal text. The reader by path opens the mapped host path and passes its descriptor to the
 * descriptor reader. The atomic writer relies on the full-write loop and takes fsync and rename
 * from one process-wide table that tests can swap. Readers report failure as an errno value,
 * writers and parsers as false.
 */
#include "core/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "core/fd.h"
#include "core/paths.h"

namespace tidyd {

// A regular file with a nonzero size is read by pread from offset 0, leaving the descriptor's
// offset alone. Everything else, including files that report size 0 as those in /proc do, is read
// from the current offset until end of file.
int read_fd_capped(int fd, std::string& out, size_t cap) {
  out.clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<unsigned long long>(st.st_size) > cap) return EFBIG;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        out.resize(got);  // what was read before the error stays for callers that want it
        return e;
      }
      if (n == 0) break;  // the file shrank under us: take what is there
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return 0;
  }
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (out.size() + static_cast<size_t>(n) > cap) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
}

int read_file_capped(std::string_view path, std::string& out, size_t cap) {
  out.clear();
  Fd fd(open(paths::host(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  return read_fd_capped(fd.get(), out, cap);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

constexpr AtomicWriteCalls kSystemCalls{::fsync, ::rename};
std::atomic<const AtomicWriteCalls*> g_calls{&kSystemCalls};

}  // namespace

// Only the pointer is kept, so the table must outlive its use.
void fileio_set_calls_for_test(const AtomicWriteCalls* calls) { g_calls.store(calls ? calls : &kSystemCalls); }

bool write_file_atomic(std::string_view path, std::string_view bytes, mode_t mode) {
  const AtomicWriteCalls& calls = *g_calls.load();
  if (path.empty() || path.size() > 503) return false;
  std::string target = paths::host(path);
  std::string tmp = target + std::string(paths::kTempSuffix);
  // mkostemp replaces the X characters inside tmp, so the later rename and unlink use the name
  // really created.
  Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return false;
  bool ok = write_all(fd.get(), bytes) && fchmod(fd.get(), mode) == 0;
  // The bytes reach the disk before the name points at them: a crash leaves the old file or the new.
  if (ok && calls.fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOSYS) ok = false;
  // Releasing first keeps the destructor from closing the same number again, and an error reported
  // by close still stops the rename.
  if (ok) ok = close(fd.release()) == 0;
  if (ok) ok = calls.rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool parse_int32(std::string_view s, int& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checked per digit so v cannot overflow. 2147483648 passes here because "-2147483648" is
    // valid; without the minus sign the range check below rejects it.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_length(std::string_view s, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop needs no
  // overflow check.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

long long mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace tidyd
