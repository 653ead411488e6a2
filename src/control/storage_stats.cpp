// STORAGE_STATS: the disk usage of the directories the app lists and of each package's data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "notify/package_index.h"
#include "control/reports.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/lines.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// Each level of recursion keeps its directory descriptor open, so this bounds descriptors as well
// as stack. The top is depth 0; a directory at depth 256 is not listed and makes the result
// incomplete.
constexpr int kMaxDepth = 256;
constexpr size_t kReaderBytes = 8192;

// Inode numbers are unique only within one filesystem, so the device is part of the key.
struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey&) const = default;
};
struct InodeHash {
  size_t operator()(const InodeKey& k) const { return std::hash<unsigned long long>()(k.ino * 31 + k.dev); }
};

// `cache` is the part of `bytes` that lies in cache directories, not an addition to it. `complete`
// turns false when something could not be read, and the sums then cover only what was reached.
struct Usage {
  unsigned long long bytes = 0;
  unsigned long long cache = 0;
  bool complete = true;
};

// Remembers the inodes it has counted for as long as the object lives, so trees measured with one
// object share that memory and a file linked into several of them counts once.
class DiskUsage {
 public:
  // Measures one tree; a missing top counts as empty. `top` is a host path.
  void measure(const std::string& top, Usage& u) {
    Fd fd(open_dir_at(AT_FDCWD, top.c_str(), true));
    if (!fd) {
      if (errno != ENOENT) u.complete = false;
      return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      u.complete = false;
      return;
    }
    add(st, false, u);
    walk(fd.get(), false, 0, u);
  }

 private:
  std::unordered_set<InodeKey, InodeHash> seen_;

  // Counts allocated space, not file length: st_blocks is in units of 512 bytes, so a one-byte
  // file occupying 8 blocks adds 4096. With hard links, the first name met decides whether the
  // bytes count as cache.
  void add(const struct stat& st, bool in_cache, Usage& u) {
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return;
    unsigned long long b = static_cast<unsigned long long>(st.st_blocks) * 512;
    u.bytes += b;
    if (in_cache) u.cache += b;
  }

  // Adds each entry of the directory, noting subdirectories by name, and descends after the
  // listing is done. Errors mark the result incomplete but don't stop the walk.
  void walk(int dirfd, bool in_cache, int depth, Usage& u) {
    if (depth >= kMaxDepth) {
      u.complete = false;
      return;
    }
    std::vector<std::string> subdirs;
    DirReader reader(dirfd, kReaderBytes);
    DirEntry e;
    while (reader.next(e)) {
      struct stat st;
      // Links are not followed: a symbolic link adds its own blocks, and since it is no directory
      // the walk doesn't leave the tree through it.
      if (fstatat(dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) u.complete = false;  // vanished entries are no loss
        continue;
      }
      std::string_view name(e.name, e.length);
      // A directory named "cache" and everything below it is the package's cache.
      add(st, in_cache || (S_ISDIR(st.st_mode) && name == "cache"), u);
      if (S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
    }
    if (reader.error() != 0) u.complete = false;
    for (const std::string& name : subdirs) {
      Fd sub(open_dir_at(dirfd, name.c_str(), true));
      if (!sub) {
        if (errno != ENOENT) u.complete = false;
        continue;
      }
      walk(sub.get(), in_cache || name == "cache", depth + 1, u);
    }
  }
};

// The package's data directory in every user of the per-user data root.
Usage measure_package(std::string_view pkg) {
  Usage u;
  const std::string root = paths::host(paths::kUserDataRoot);
  Fd dir(open_dir_at(AT_FDCWD, root.c_str(), false));
  if (!dir) {
    if (errno != ENOENT) u.complete = false;
    return u;
  }
  std::vector<std::string> users;
  DirReader reader(dir.get(), kReaderBytes);
  DirEntry e;
  while (reader.next(e)) users.emplace_back(e.name, e.length);
  if (reader.error() != 0) u.complete = false;
  DiskUsage du;
  for (const std::string& user : users) du.measure(root + "/" + user + "/" + std::string(pkg), u);
  return u;
}

// Accepts "STORAGE_STATS n\n" followed by exactly n bytes; a shorter or longer payload is refused.
bool parse_request(std::string_view request, std::string_view& payload) {
  constexpr std::string_view kWord = "STORAGE_STATS ";
  if (!request.starts_with(kWord)) return false;
  request.remove_prefix(kWord.size());
  size_t nl = request.find('\n');
  // At most 19 digits: the largest such number, 9999999999999999999, still fits 64 bits, so the
  // sum below can't overflow.
  if (nl == 0 || nl == std::string_view::npos || nl > 19) return false;
  unsigned long long n = 0;
  for (char c : request.substr(0, nl)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  payload = request.substr(nl + 1);
  return n == payload.size();
}

}  // namespace

// Each payload line is a package name and one or more absolute directories, separated by tabs. If
// the directories hold 12288 bytes and the package data 20480, of which 4096 is cache, the line
// reads 12288, 16384, 4096 and "OK" after the name. One bad line turns the whole answer into
// INVALID_ARGUMENT, dropping the lines already built.
std::string report_storage_stats(std::string_view request) {
  constexpr std::string_view kInvalid = "INVALID_ARGUMENT\n";
  std::string_view payload;
  if (!parse_request(request, payload)) return std::string(kInvalid);
  std::string reply = "OK\n";
  bool ok = true;
  for_each_line(payload, [&](std::string_view line, bool) {
    size_t tab = line.find('\t');
    // The name becomes a path component in measure_package, so it is checked before use.
    if (tab == std::string_view::npos || !PackageIndex::is_valid_name(line.substr(0, tab), false)) {
      ok = false;
      return false;
    }
    std::string_view pkg = line.substr(0, tab);
    Usage listed;
    std::string_view rest = line.substr(tab + 1);
    while (true) {
      size_t next = rest.find('\t');
      std::string_view dir = rest.substr(0, next);
      // Also refuses an empty field, as a trailing tab or two tabs in a row would give.
      if (dir.empty() || dir[0] != '/') {
        ok = false;
        return false;
      }
      // A new object for each directory: an inode found in two listed directories counts in both.
      DiskUsage du;
      du.measure(paths::host(dir), listed);
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
    Usage data = measure_package(pkg);
    unsigned long long other = data.bytes > data.cache ? data.bytes - data.cache : 0;
    reply.append(pkg).append("\t").append(std::to_string(listed.bytes)).append("\t");
    reply.append(std::to_string(other)).append("\t").append(std::to_string(data.cache)).append("\t");
    reply.append(listed.complete && data.complete ? "OK\n" : "PARTIAL\n");
    return true;
  });
  return ok ? reply : std::string(kInvalid);
}

}  // namespace tidyd
