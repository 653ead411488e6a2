// The walk of scan jobs: groups become active in their directory and stay active 100 levels
// below it; matching files are removed, matching directories emptied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "storage/recycle_bin.h"
#include "storage/remove.h"
#include "storage/scan_task.h"

namespace tidyd {
namespace {

constexpr int kActiveLevels = 100;  // a group acts this many levels below its own directory
constexpr int kEmptyDepth = 64;     // a matched directory is emptied this deep
constexpr size_t kMaxShares = 32;

// `depth` is the level of the group's own directory, counted from the job root at 0.
struct Active {
  const ScanGroup* group;
  int depth;
};

struct ScanEntry {
  std::string name;
  bool is_dir;
  bool matched;
  const ScanNode* node;
};

// walk() lists a directory and passes its subdirectories to handle_dir(), which either disposes of
// a matched one or calls walk() on it one level deeper. `path` is one buffer shared down the
// recursion: whoever appends to it must cut it back before returning.
class ScanWalker {
 public:
  ScanWalker(const ExclusionSet& ex, bool may_split) : ex_(ex), may_split_(may_split) {}

  uint32_t walk(int fd, std::string& path, const ScanNode* node, std::vector<Active> active, int depth);

 private:
  bool matches(const std::vector<Active>& active, std::string_view name, bool is_dir) const;
  uint32_t remove_file(int fd, const std::string& name, const std::string& path);
  uint32_t handle_dir(int fd, std::string& path, const ScanEntry& e, const std::vector<Active>& active, int depth);
  uint32_t empty_dir(int fd, std::string& path, int depth_left);

  const ExclusionSet& ex_;
  // False inside a pool share, so that a nested walk does not start another parallel_for().
  bool may_split_;
};

// For kScanFiles the inner comparison is false, which equals `is_dir` only for non-directories;
// for kScanDirs it is the reverse.
bool admits(int type, bool is_dir) { return type == kScanBoth || (type == kScanDirs) == is_dir; }

bool ScanWalker::matches(const std::vector<Active>& active, std::string_view name, bool is_dir) const {
  for (const Active& a : active) {
    // The group's flags spare the name comparisons when no name of it admits this kind.
    if (is_dir ? !a.group->dirs : !a.group->files) continue;
    for (const ScanName& n : a.group->names) {
      if (!component_matches(n.comp, name)) continue;
      if (admits(n.type, is_dir)) return true;
      break;  // the first matching name decides within its group
    }
  }
  return false;
}

// With a current batch the file goes to the batch instead of being unlinked. A file that has
// already vanished counts as removed.
uint32_t ScanWalker::remove_file(int fd, const std::string& name, const std::string& path) {
  if (RecycleBatch* b = current_batch()) return recycle_entry(*b, fd, name.c_str(), path, DT_REG) ? 1 : 0;
  return (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) ? 1 : 0;
}

// Removes what a matched directory holds, keeping the directory, names under exclusion and
// excluded paths (with the folders that lead to them).
uint32_t ScanWalker::empty_dir(int fd, std::string& path, int depth_left) {
  uint32_t n = 0;
  // The listing is complete and the reader gone before anything is deleted or entered, so removals
  // cannot disturb the enumeration.
  std::vector<std::pair<std::string, bool>> entries;
  {
    DirReader reader(fd, 8192);
    for (DirEntry e; reader.next(e);) {
      std::string_view name(e.name, e.length);
      if (ex_.has_names() && ex_.name_hit(name)) continue;
      bool dir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat st;
        // An entry whose kind cannot be found out is left alone.
        if (fstatat(fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(name, dir);
    }
  }
  for (const auto& [name, dir] : entries) {
    size_t old = path.size();
    path.append("/").append(name);
    if (ex_.has_paths() && ex_.path_hit(path)) {
      path.resize(old);
      continue;
    }
    if (!dir) {
      // Links and other non-directories are unlinked themselves; their targets are not touched.
      if (unlinkat(fd, name.c_str(), 0) == 0) ++n;
    } else if (depth_left > 0) {
      Fd child(open_dir_at(fd, name.c_str(), true));
      if (child && mount_id_of(child.get()) == mount_id_of(fd)) {  // another mount is not ours
        n += empty_dir(child.get(), path, depth_left - 1);
        child.reset();
        // Fails on a directory that still holds something, which is how the parents of an excluded
        // or too deep entry survive without extra bookkeeping.
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) ++n;
      }
    }
    path.resize(old);
  }
  return n;
}

// A matched directory is disposed of as a whole, so `e.node` is not used for it and groups nested
// below do not get a walk of their own. An unmatched one is walked with the groups active here.
uint32_t ScanWalker::handle_dir(int fd, std::string& path, const ScanEntry& e,
                                const std::vector<Active>& active, int depth) {
  size_t old = path.size();
  if (path.back() != '/') path.push_back('/');
  path.append(e.name);
  uint32_t n = 0;
  if (e.matched) {
    if (RecycleBatch* b = current_batch()) {
      // Handed whole, the folder would take an excluded path inside it along.
      if (!(ex_.has_paths() && ex_.path_below(path)))
        n = recycle_entry(*b, fd, e.name.c_str(), path, DT_DIR) ? 1 : 0;
    } else {
      Fd child(open_dir_at(fd, e.name.c_str(), true));
      if (child && mount_id_of(child.get()) == mount_id_of(fd)) n = empty_dir(child.get(), path, kEmptyDepth);
    }
  } else {
    Fd child(open_dir_at(fd, e.name.c_str(), true));
    if (child) n = walk(child.get(), path, e.node, active, depth + 1);
  }
  path.resize(old);
  return n;
}

// `active` is taken by value: the group added here applies to this directory and its descendants,
// not to its siblings.
uint32_t ScanWalker::walk(int fd, std::string& path, const ScanNode* node, std::vector<Active> active,
                          int depth) {
  // Tested once per directory, so a cancel stops further descent while a listing already under way
  // finishes; counts gathered so far are kept.
  if (g_cancel.load(std::memory_order_relaxed)) return 0;
  if (node && node->group) active.push_back({node->group, depth});
  // A group at depth 2 is still active in a directory at depth 102 and dropped at 103.
  std::erase_if(active, [&](const Active& a) { return depth > a.depth + kActiveLevels; });
  bool has_deeper = node && !node->children.empty();
  if (active.empty() && !has_deeper) return 0;
  bool deeper_active = false;
  // Tells whether a group is still active one level down. With a group at depth 0 this holds at
  // depth 99 but not at 100, where entries are still matched but plain subdirectories are no
  // longer entered.
  for (const Active& a : active) deeper_active = deeper_active || depth + 1 <= a.depth + kActiveLevels;

  uint32_t count = 0;
  std::vector<ScanEntry> dirs;
  DirReader reader(fd, 16384);
  for (DirEntry de; reader.next(de);) {
    std::string_view name(de.name, de.length);
    const ScanNode* sub = node ? node->child(name) : nullptr;
    // Without an active group, only entries on the way to a nested group matter.
    if (active.empty() && !sub) continue;
    bool is_dir = de.type == DT_DIR;
    // Some file systems do not report the type in the listing. The lookup does not follow links,
    // so a link to a directory counts as a file, as it does with a reported type.
    if (de.type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, de.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    bool name_excluded = ex_.has_names() && ex_.name_hit(name);
    // An excluded directory is not entered either, even when a nested group lies below it.
    if (is_dir && name_excluded) continue;
    if (ex_.has_paths()) {
      std::string full = path + (path.back() == '/' ? "" : "/") + std::string(name);
      if (ex_.path_hit(full)) continue;
    }
    bool matched = !name_excluded && matches(active, name, is_dir);
    if (!is_dir) {
      if (matched) {
        std::string full = path + (path.back() == '/' ? "" : "/") + std::string(name);
        count += remove_file(fd, std::string(name), full);
      }
      continue;
    }
    if (matched || sub || deeper_active) dirs.push_back({std::string(name), true, matched, sub});
  }
  if (dirs.size() >= 2 && may_split_ && parallel_pool_free()) {
    // `next` hands each index to exactly one share, so shares that finish early take more
    // directories. The shares use locals of this call by reference, and `fd` must stay open until
    // all of them are done.
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> total{0};
    size_t shares = std::min(dirs.size(), kMaxShares);
    parallel_for(static_cast<int>(shares), [&](int) {
      ScanWalker w(ex_, false);
      // Each share needs its own path buffer, because handle_dir() changes it in place.
      std::string p = path;
      for (size_t k; (k = next.fetch_add(1)) < dirs.size();)
        total.fetch_add(w.handle_dir(fd, p, dirs[k], active, depth));
    });
    return count + total.load();
  }
  for (const ScanEntry& e : dirs) count += handle_dir(fd, path, e, active, depth);
  return count;
}

uint32_t run_job(const ScanJob& job, const ExclusionSet& ex, bool may_split) {
  // walk() tests the entries of a directory, not the directory it starts in, so the job root is
  // tested here.
  if (ex.name_hit(job.directory) || ex.path_hit(job.directory)) return 0;
  Fd fd(open_dir_at(AT_FDCWD, paths::host(job.directory).c_str(), false));
  if (!fd) return 0;
  // The path keeps the job's own spelling, not the one from paths::host(), since exclusions are
  // compared with it.
  std::string path = job.directory;
  ScanWalker w(ex, may_split);
  return w.walk(fd.get(), path, &job.root, {}, 0);
}

}  // namespace

uint32_t run_scan_jobs(const ScanPlan& plan, const ExclusionSet& ex) {
  const std::vector<ScanJob>& jobs = plan.jobs;
  // Parallelism is used at one level only: several jobs share the pool with splitting off.
  // Otherwise jobs run in turn, and each may split its own subdirectories if the pool is free.
  if (jobs.size() >= 2 && parallel_pool_free()) {
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> total{0};
    parallel_for(static_cast<int>(std::min(jobs.size(), kMaxShares)), [&](int) {
      for (size_t k; (k = next.fetch_add(1)) < jobs.size();) total.fetch_add(run_job(jobs[k], ex, false));
    });
    return total.load();
  }
  uint32_t total = 0;
  for (const ScanJob& j : jobs) total += run_job(j, ex, true);
  return total;
}

}  // namespace tidyd
