#include "memory/warmup_ranges.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/stats.h"
#include "memory/process_calls.h"
#include "memory/process_table.h"
#include "memory/warmup.h"

namespace tidyd {
namespace {

long real_process_madvise(int pidfd, const iovec* iov, size_t n, int advice) {
  return proc_calls::process_madvise(pidfd, iov, n, advice);
}

// The test seam swaps it.
std::atomic<ProcessMadviseFn> g_warmup_madvise{real_process_madvise};


bool ends_with(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// Hex number at the front of `s`, advancing past it; false without a digit.
bool take_hex(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  out = 0;
  for (; i < s.size() && i < 16; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    out = out << 4 | static_cast<uint64_t>(d);
  }
  s.remove_prefix(i);
  return i > 0;
}

std::string_view next_field(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  size_t sp = s.find(' ');
  std::string_view f = s.substr(0, sp);
  s.remove_prefix(sp == std::string_view::npos ? s.size() : sp);
  return f;
}

uint64_t slot_hash(uint64_t offset, std::string_view path) {
  uint64_t h = 1469598103934665603ull ^ offset;
  for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

bool is_code_path(std::string_view path) {
  if (path.find("/oat/") != std::string_view::npos) return true;
  if (path.find("/lib/") != std::string_view::npos && path.find(".so") != std::string_view::npos) return true;
  for (std::string_view ext : {".apk", ".art", ".dex", ".jar", ".odex", ".vdex"})
    if (ends_with(path, ext)) return true;
  return false;
}

int WarmRanges::find_or_insert(uint64_t offset, std::string_view path, bool& inserted) {
  inserted = false;
  uint64_t h = slot_hash(offset, path);
  for (int probe = 0; probe < kSlots; ++probe) {
    int slot = static_cast<int>((h + probe) % kSlots);
    int idx = slots_[slot] - 1;
    if (idx < 0) {
      if (count_ >= kMax) return -1;
      slots_[slot] = static_cast<int16_t>(count_ + 1);
      inserted = true;
      return count_++;
    }
    if (ranges_[idx].offset == offset && path == ranges_[idx].path) return idx;
  }
  return -1;
}

void WarmRanges::add_maps_line(std::string_view line) {
  uint64_t start = 0, end = 0, offset = 0;
  if (!take_hex(line, start) || line.empty() || line.front() != '-') return;
  line.remove_prefix(1);
  if (!take_hex(line, end) || start >= end) return;
  std::string_view perms = next_field(line);
  if (perms.empty() || perms.front() != 'r') return;
  std::string_view off = next_field(line);
  if (!take_hex(off, offset)) return;
  size_t slash = line.find('/');
  if (slash == std::string_view::npos) return;
  std::string_view path = line.substr(slash);
  for (size_t i = 0; i < path.size(); ++i)
    if (static_cast<unsigned char>(path[i]) < 0x20) path = path.substr(0, i);
  if (path.size() > sizeof(WarmRange::path) - 1) path = path.substr(0, sizeof(WarmRange::path) - 1);
  for (std::string_view skip : {"/dev/", "/sys/", "/proc/"})
    if (path.substr(0, skip.size()) == skip) return;
  if (!is_code_path(path)) return;
  bool inserted = false;
  int idx = find_or_insert(offset, path, inserted);
  if (idx < 0) return;
  WarmRange& r = ranges_[idx];
  uint64_t len = end - start;
  if (inserted) {
    r.start = start;
    r.offset = offset;
    r.length = len;
    memcpy(r.path, path.data(), path.size());
    r.path[path.size()] = '\0';
    total_ += len;
  } else if (len > r.length) {  // the longer mapping of the same bytes stands for both
    total_ += len - r.length;
    r.start = start;
    r.length = len;
  }
}

int estimate_saved_ms(int ranges, uint64_t total_bytes) {
  if (total_bytes > 0) {
    uint64_t ms = total_bytes / 4096 * 3 / 100;
    return ms < 1 ? 1 : ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
  }
  return ranges > 0 ? 120 : 0;
}

void warmup_set_madvise_for_test(ProcessMadviseFn fn) { g_warmup_madvise.store(fn ? fn : real_process_madvise); }

namespace {

std::string proc_path(int pid, const char* leaf) {
  return paths::host("/proc/" + std::to_string(pid) + "/" + leaf);
}

// Reads the maps file in large chunks; lines longer than 511 bytes keep their first 511.
void read_maps(int fd, WarmRanges& ranges) {
  char chunk[8192];
  char line[512];
  size_t len = 0;
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        ranges.add_maps_line(std::string_view(line, len));
        len = 0;
      } else if (len < sizeof line - 1) {
        line[len++] = chunk[i];
      }
    }
  }
  if (len > 0) ranges.add_maps_line(std::string_view(line, len));
}

int pidfd_open_of(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool madvise_all(int pid, const WarmRanges& r, ProcessMadviseFn fn) {
  Fd pidfd(pidfd_open_of(pid));
  if (!pidfd) return false;
  iovec iov[8];
  for (int i = 0; i < r.count();) {
    size_t n = 0;
    for (; n < 8 && i < r.count(); ++n, ++i)
      iov[n] = {reinterpret_cast<void*>(r[i].start), static_cast<size_t>(r[i].length)};
    if (fn(pidfd.get(), iov, n, MADV_WILLNEED) < 0) return false;
  }
  return true;
}

// The mapped file as the process sees it: its map_files entry names the mapping itself, whatever
// mount namespace the path in maps belongs to.
void readahead_all(int pid, const WarmRanges& r) {
  for (int i = 0; i < r.count(); ++i) {
    char leaf[64];
    snprintf(leaf, sizeof leaf, "map_files/%llx-%llx", static_cast<unsigned long long>(r[i].start),
             static_cast<unsigned long long>(r[i].start + r[i].length));
    Fd fd(open(proc_path(pid, leaf).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) fd.reset(open(paths::host(r[i].path).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) (void)readahead(fd.get(), static_cast<off64_t>(r[i].offset), r[i].length);
  }
}

void add_statistics(const WarmUpResult& res) {
  auto totals = stats_add({{"warmup_n", 1},
                           {"warmup_mb", static_cast<int>(res.total_bytes >> 20)},
                           {"warmup_saved_ms", res.saved_ms}});
  if (!totals.empty()) summary_set_int("极速唤醒", totals[0]);
}

}  // namespace

bool read_code_ranges(int pid, int uid, WarmRanges& out, int& owner) {
  Fd maps(open(proc_path(pid, "maps").c_str(), O_RDONLY | O_CLOEXEC));
  if (!maps) return false;
  struct stat st{};
  if (fstat(maps.get(), &st) != 0) return false;
  owner = static_cast<int>(st.st_uid);
  if (!process_table::is_managed_uid(owner) || (uid != 0 && owner != uid)) return false;
  read_maps(maps.get(), out);
  return true;
}

bool warm_up_process(int pid, int uid, WarmUpResult& out) {
  out = {};
  WarmRanges ranges;
  int owner = 0;
  if (!read_code_ranges(pid, uid, ranges, owner)) return false;
  out.ranges = ranges.count();
  out.total_bytes = ranges.total();
  if (out.ranges == 0) return false;
  out.madvised = madvise_all(pid, ranges, g_warmup_madvise.load());
  if (!out.madvised) {
    readahead_all(pid, ranges);
    out.read_ahead = true;
  }
  out.saved_ms = estimate_saved_ms(out.ranges, out.total_bytes);
  add_statistics(out);
  warmup::note_warmup(pid, owner, mono_ns());
  return true;
}

}  // namespace tidyd
