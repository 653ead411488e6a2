// The walk of the empty-files task. Each directory is read whole first: empty files go at once,
// subdirectories are collected and cleaned after the listing, so a folder is judged only once
// everything below it has been. With the parallel pool free, the subdirectories of a directory
// are shared among pool workers, each taking the next one as it finishes.
#include "storage/empty_clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "storage/recycle_bin.h"

namespace tidyd {
namespace {

constexpr size_t kReadBuffer = 32768;
constexpr size_t kMaxShares = 32;

std::atomic<int> g_stat_flags{AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT};
void (*g_before_removal)(const std::string&) = nullptr;

bool stat_at(int fd, const char* name, struct stat& st) {
  int flags = g_stat_flags.load(std::memory_order_relaxed);
  if (fstatat(fd, name, &st, flags) == 0) return true;
  if (errno != EINVAL || !(flags & AT_NO_AUTOMOUNT)) return false;
  g_stat_flags.store(AT_SYMLINK_NOFOLLOW, std::memory_order_relaxed);
  return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool present(int fd, const std::string& name) {
  struct stat st;
  return fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A database whose pages still sit in its write-ahead log or rollback journal can have a main
// file of length 0; removing either half loses the other's content (and the bin would take the
// log along as a companion). Such a file is kept.
bool part_of_database(int fd, std::string_view name) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return present(fd, std::string(name.substr(0, name.size() - suffix.size())));
  std::string n(name);
  return present(fd, n + "-wal") || present(fd, n + "-journal");
}

class EmptyWalker {
 public:
  EmptyWalker(const ExclusionSet& ex, std::string path, RecycleBatch* batch)
      : ex_(ex), path_(std::move(path)), batch_(batch) {}
  EmptyCounts counts;

  bool clean_dir(int fd, int depth);
  // Cleans the subdirectory `name` of `fd` (at `depth`) and removes it when it ends up empty.
  bool clean_sub(int fd, const std::string& name, int depth);

 private:
  size_t push(std::string_view name) {
    size_t old = path_.size();
    if (path_.back() != '/') path_.push_back('/');
    path_.append(name);
    return old;
  }
  bool excluded_here(std::string_view name, bool paths_here) {
    if (ex_.has_names() && ex_.name_hit(name)) return true;
    return paths_here && ex_.path_hit(path_);
  }
  bool remove_if_empty(int fd, const char* name, size_t len, bool paths_here);
  bool remove_dir(int parent, const char* name, int fd);
  bool split(int fd, const std::vector<std::string>& subdirs, int depth);
  char* buffer(int depth) {
    while (bufs_.size() <= static_cast<size_t>(depth)) bufs_.emplace_back();
    auto& b = bufs_[depth];
    if (!b) b = std::make_unique<char[]>(kReadBuffer);
    return b.get();
  }

  const ExclusionSet& ex_;
  std::string path_;
  RecycleBatch* batch_;
  std::deque<std::unique_ptr<char[]>> bufs_;  // one listing buffer per depth
};

bool EmptyWalker::clean_dir(int fd, int depth) {
  // Without a path exclusion below this directory none of its entries is path-excluded.
  const bool paths_here = ex_.has_paths() && ex_.path_below(path_);
  DirReader reader(fd, buffer(depth), kReadBuffer);
  std::vector<std::string> subdirs;
  bool empty = true;
  for (DirEntry e; reader.next(e);) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (stat_at(fd, e.name, st))
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      else if (errno == ENOENT)
        continue;  // gone since the listing
    }
    if (type == DT_DIR)
      subdirs.emplace_back(e.name, e.length);
    else if (type != DT_REG || !remove_if_empty(fd, e.name, e.length, paths_here))
      empty = false;
  }
  if (reader.error() != 0) empty = false;
  if (subdirs.size() >= 2 && parallel_pool_free()) return split(fd, subdirs, depth + 1) && empty;
  for (const std::string& s : subdirs)
    if (!clean_sub(fd, s, depth + 1)) empty = false;
  return empty;
}

bool EmptyWalker::clean_sub(int fd, const std::string& name, int depth) {
  if (depth > kEmptyMaxDepth) return false;
  size_t old = push(name);
  bool removed = false;
  if (!excluded_here(name, ex_.has_paths())) {
    Fd sub(open_dir_at(fd, name.c_str(), true));
    if (sub && clean_dir(sub.get(), depth)) removed = remove_dir(fd, name.c_str(), sub.get());
  }
  path_.resize(old);
  return removed;
}

bool EmptyWalker::remove_if_empty(int fd, const char* name, size_t len, bool paths_here) {
  size_t old = (paths_here || batch_) ? push({name, len}) : path_.size();
  bool removed = false;
  struct stat st;
  if (excluded_here({name, len}, paths_here)) {
  } else if (!stat_at(fd, name, st)) {
    removed = errno == ENOENT;  // gone already: it holds nothing
  } else if (S_ISREG(st.st_mode) && st.st_size == 0 && !part_of_database(fd, {name, len})) {
    if (batch_)
      removed = recycle_entry(*batch_, fd, name, path_, DT_REG);
    else
      removed = unlinkat(fd, name, 0) == 0;
    if (removed) ++counts.files;
  }
  path_.resize(old);
  return removed;
}

bool EmptyWalker::remove_dir(int parent, const char* name, int fd) {
  if (g_before_removal) g_before_removal(path_);
  if (!batch_) {
    // The kernel refuses a directory that gained an entry since, and a link put in its place.
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0) return false;
  } else {
    // The bin takes a directory whole: make sure it is still this one and still empty.
    struct stat now, mine;
    if (fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd, &mine) != 0 ||
        now.st_dev != mine.st_dev || now.st_ino != mine.st_ino)
      return false;
    DirReader check(fd, 1024);
    check.rewind();
    DirEntry e;
    if (check.next(e) || check.error() != 0) return false;
    if (!recycle_entry(*batch_, parent, name, path_, DT_DIR)) return false;
  }
  ++counts.dirs;
  return true;
}

bool EmptyWalker::split(int fd, const std::vector<std::string>& subdirs, int depth) {
  const size_t shares = std::min(subdirs.size(), kMaxShares);
  std::atomic<size_t> next{0};
  std::atomic<bool> all_empty{true};
  std::vector<EmptyCounts> per(shares);
  parallel_for(static_cast<int>(shares), [&](int i) {
    EmptyWalker w(ex_, path_, batch_);
    for (size_t k; (k = next.fetch_add(1)) < subdirs.size();)
      if (!w.clean_sub(fd, subdirs[k], depth)) all_empty.store(false);
    per[i] = w.counts;
  });
  for (const EmptyCounts& c : per) counts.files += c.files, counts.dirs += c.dirs;
  return all_empty.load();
}

}  // namespace

void set_before_folder_removal_for_test(void (*hook)(const std::string& device_path)) {
  g_before_removal = hook;
}

bool clean_empty(std::string_view dir, EmptyCounts& counts, const ExclusionSet& exclusions,
                 int depth) {
  if (depth > kEmptyMaxDepth || is_excluded(dir, exclusions)) return false;
  Fd fd(open_dir_at(AT_FDCWD, paths::host(dir).c_str(), false));
  if (!fd) return false;
  EmptyWalker w(exclusions, std::string(dir), current_batch());
  bool empty = w.clean_dir(fd.get(), depth);
  counts.files += w.counts.files;
  counts.dirs += w.counts.dirs;
  return empty;
}

}  // namespace tidyd
