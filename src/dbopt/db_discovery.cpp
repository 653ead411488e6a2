// Finding the databases: resolve the root patterns, then walk each root without following links.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/paths.h"
#include "dbopt/db_optimizer.h"
#include "dbopt/db_workers.h"

namespace tidyd::dbopt {
namespace {

// The root is depth 0 and a subdirectory is entered only from a depth below 64, so files in a
// directory at depth 64 are still tested but its subdirectories are not entered. Each level of
// walk_dir keeps its directory open while it recurses, so this also bounds the descriptors one
// walk holds.
constexpr int kMaxDepth = 64;
constexpr char kSqliteHeader[16] = "SQLite format 3";  // with its NUL: 16 bytes

bool has_wildcard(std::string_view c) { return c.find_first_of("*?[") != std::string_view::npos; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool sidecar_name(std::string_view name) {
  return ends_with(name, "-journal") || ends_with(name, "-wal") || ends_with(name, "-shm");
}

// The directories below `prefix` whose names match `component` (links to directories count:
// on a device /data/user/0 is one).
void match_dirs(const std::string& prefix, const std::string& component,
                std::vector<std::string>& out) {
  // An empty prefix stands for the file-system root, because results are built as prefix + "/" +
  // name. A directory that cannot be opened adds no matches and the other prefixes go on.
  Fd dir(open_dir_at(AT_FDCWD, paths::host(prefix.empty() ? "/" : prefix).c_str(), false));
  if (!dir) return;
  DirReader reader(dir.get());
  DirEntry e;
  while (reader.next(e)) {
    // FNM_PERIOD stops "*" from matching a leading dot, which keeps "." and ".." as well as hidden
    // directories out of the results.
    if (fnmatch(component.c_str(), e.name, FNM_PERIOD) != 0) continue;
    struct stat st;
    // Flag 0 makes fstatat follow links, so a link to a directory passes here, as does an entry of
    // unknown type that turns out to be a directory.
    if (e.type != DT_DIR && (fstatat(dir.get(), e.name, &st, 0) != 0 || !S_ISDIR(st.st_mode)))
      continue;
    out.push_back(prefix + "/" + std::string(e.name, e.length));
  }
}

// Every existing directory a root pattern names, sorted.
std::vector<std::string> resolve_root(std::string_view pattern) {
  std::vector<std::string> current{""};
  size_t pos = 0;
  while (pos < pattern.size() && !current.empty()) {
    size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) end = pattern.size();
    std::string component(pattern.substr(pos, end - pos));
    pos = end + 1;
    if (component.empty()) continue;
    std::vector<std::string> next;
    // A plain component is appended without looking at the disk; whether that directory exists
    // shows when walk_root opens it.
    for (const auto& prefix : current) {
      if (has_wildcard(component))
        match_dirs(prefix, component, next);
      else
        next.push_back(prefix + "/" + component);
    }
    current = std::move(next);
  }
  std::sort(current.begin(), current.end());
  return current;
}

// The four tests of a database file: regular, not a journal or WAL by name, the SQLite header,
// one link.
bool database_file(int dirfd, const char* name, struct stat& st) {
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (sidecar_name(name) || st.st_nlink != 1 || st.st_size < 16) return false;
  // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the check
  // above, and O_NOFOLLOW refuses a link.
  Fd fd(openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // The tests are repeated on the open descriptor, which also refills st: the device and inode the
  // caller records belong to the file whose header is read here.
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  char head[16];
  return pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kSqliteHeader, sizeof head) == 0;
}

void walk_dir(int dirfd, std::string& path, int depth, std::vector<Candidate>& out) {
  DirReader reader(dirfd);
  DirEntry e;
  while (reader.next(e) && !g_cancel.load(std::memory_order_relaxed)) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Anything neither directory nor regular file becomes DT_LNK, which both branches below
      // ignore.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // One path buffer is shared by the whole recursion, so it must be cut back to this length
    // after each entry, or the next name would be appended to the previous one.
    const size_t keep = path.size();
    path.append("/").append(e.name, e.length);
    if (type == DT_DIR && depth < kMaxDepth) {
      Fd sub(open_dir_at(dirfd, e.name, true));
      if (sub) walk_dir(sub.get(), path, depth + 1, out);
    } else if (type == DT_REG) {
      struct stat st;
      if (database_file(dirfd, e.name, st)) out.push_back({path, st.st_dev, st.st_ino});
    }
    path.resize(keep);
  }
}

void walk_root(const std::string& root, std::vector<Candidate>& out) {
  // The root itself may be reached through a link; nothing below it is.
  Fd dir(open_dir_at(AT_FDCWD, paths::host(root).c_str(), false));
  if (!dir) return;
  std::string path = root;
  walk_dir(dir.get(), path, 0, out);
}

}  // namespace

std::vector<Candidate> find_databases(const std::vector<std::string>& roots) {
  std::vector<std::string> dirs;
  for (const auto& pattern : roots) {
    auto resolved = resolve_root(pattern);
    dirs.insert(dirs.end(), resolved.begin(), resolved.end());
  }
  // Each root writes only to its own slot, so the workers need no lock; the lists are merged after
  // for_each_item has returned.
  std::vector<std::vector<Candidate>> found(dirs.size());
  for_each_item(
      static_cast<int>(dirs.size()),
      [&](int i) { walk_root(dirs[static_cast<size_t>(i)], found[static_cast<size_t>(i)]); },
      [] { return g_cancel.load(std::memory_order_relaxed); });

  std::vector<Candidate> all;
  for (auto& list : found)
    for (auto& c : list) all.push_back(std::move(c));
  // One entry per file, under its first path, then in path order.
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    // With the path as last key, the duplicates of a file stand together, smallest path first, and
    // std::unique keeps that one: of "/b/x" and "/a/x" with the same inode, "/a/x" stays.
    return std::tie(a.dev, a.ino, a.path) < std::tie(b.dev, b.ino, b.path);
  });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Candidate& a, const Candidate& b) {
                          return a.dev == b.dev && a.ino == b.ino;
                        }),
            all.end());
  std::sort(all.begin(), all.end(),
            [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  return all;
}

}  // namespace tidyd::dbopt
