// The walk of the empty-files task. Each directory is read whole first: empty files go at once,
// subdirectories are collected and cleaned after the listing, and a folder is judged only once
// everything below it has been. With the parallel pool free, a team of pool workers shares the
// tree through one bounded queue of folders; a folder's last finished child completes it, so
// folders still go bottom-up whoever cleaned their parts.
#include "storage/empty_clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "storage/component.h"
#include "storage/recycle_bin.h"

namespace tidyd {
namespace {

constexpr size_t kReadBuffer = 32768;
constexpr int kMaxWorkers = 32;
constexpr size_t kQueuePerWorker = 4;
// Folders waiting for their children hold a descriptor each; past this many, finders clean
// subfolders themselves, which holds one descriptor per level only.
constexpr int kMaxOpenFolders = 256;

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

// One folder being cleaned. It stays open until its last child is done, since the children are
// removed through its descriptor; `pending` counts its own listing and its unfinished children.
struct Folder {
  std::shared_ptr<Folder> parent;
  std::string name;  // in the parent
  std::string path;  // device path
  int depth = 0;
  Fd fd;
  std::atomic<int> pending{1};
  std::atomic<bool> keep{false};  // something in it stays
};
using FolderPtr = std::shared_ptr<Folder>;

// The folders waiting for a worker of a team. Bounded, so that queued descriptors stay few.
class FolderQueue {
 public:
  explicit FolderQueue(size_t cap) : cap_(cap) {}
  std::atomic<int> open_folders{0};
  bool offer(FolderPtr& f) {
    if (open_folders.load(std::memory_order_relaxed) >= kMaxOpenFolders) return false;
    std::lock_guard<std::mutex> g(mu_);
    if (folders_.size() >= cap_) return false;
    folders_.push_back(std::move(f));
    cv_.notify_one();
    return true;
  }
  // The next folder, or null once the walk is over.
  FolderPtr take() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !folders_.empty() || finished_; });
    if (folders_.empty()) return nullptr;
    FolderPtr f = std::move(folders_.front());
    folders_.pop_front();
    return f;
  }
  void finish() {
    std::lock_guard<std::mutex> g(mu_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FolderPtr> folders_;
  bool finished_ = false;
};

class EmptyWalker {
 public:
  EmptyWalker(const ExclusionSet& ex, RecycleBatch* batch, FolderQueue* queue)
      : ex_(ex), batch_(batch), queue_(queue) {}
  EmptyCounts counts;

  // Cleans `f` (open) and every folder below it that this walker keeps; completes what it can.
  void clean(FolderPtr f);

 private:
  bool excluded(std::string_view name, const std::string& path, bool paths_here) const {
    if (ex_.has_names() && ex_.name_hit(name)) return true;
    return paths_here && ex_.path_hit(path);
  }
  void list(Folder& f, std::vector<std::string>& subdirs);
  FolderPtr open_child(const FolderPtr& f, const std::string& name);
  bool remove_if_empty(Folder& f, const char* name, size_t len, bool paths_here);
  bool remove_dir(Folder& parent, Folder& f);
  void finish(FolderPtr f);
  char* buffer(int depth) {
    while (bufs_.size() <= static_cast<size_t>(depth)) bufs_.emplace_back();
    auto& b = bufs_[depth];
    if (!b) b = std::make_unique<char[]>(kReadBuffer);
    return b.get();
  }

  const ExclusionSet& ex_;
  RecycleBatch* batch_;
  FolderQueue* queue_;  // null when cleaning alone
  std::string file_path_;
  std::deque<std::unique_ptr<char[]>> bufs_;  // one listing buffer per depth
};

void EmptyWalker::clean(FolderPtr f) {
  std::vector<std::string> subdirs;
  list(*f, subdirs);
  for (const std::string& name : subdirs) {
    FolderPtr child = open_child(f, name);
    if (!child) {
      f->keep.store(true, std::memory_order_relaxed);
      continue;
    }
    f->pending.fetch_add(1, std::memory_order_relaxed);
    if (queue_ && queue_->offer(child)) continue;
    clean(std::move(child));
  }
  finish(std::move(f));
}

void EmptyWalker::list(Folder& f, std::vector<std::string>& subdirs) {
  // Without a path exclusion below this folder none of its entries is path-excluded.
  const bool paths_here = ex_.has_paths() && ex_.path_below(f.path);
  DirReader reader(f.fd.get(), buffer(f.depth), kReadBuffer);
  for (DirEntry e; reader.next(e);) {
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (stat_at(f.fd.get(), e.name, st))
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      else if (errno == ENOENT)
        continue;  // gone since the listing
    }
    if (type == DT_DIR)
      subdirs.emplace_back(e.name, e.length);
    else if (type != DT_REG || !remove_if_empty(f, e.name, e.length, paths_here))
      f.keep.store(true, std::memory_order_relaxed);
  }
  if (reader.error() != 0) f.keep.store(true, std::memory_order_relaxed);
}

// Android's own folders at the top of shared storage (Android, Android/data, obb and media, and
// the package folders in them) are made by the system and mounted into apps' views; removing one
// detaches it from every app that has it. They are cleaned inside but stay.
bool storage_layout(const Folder& parent, std::string_view name) {
  if (parent.depth == 0) return iequals(name, "Android");
  auto shared = [](std::string_view n) { return iequals(n, "data") || iequals(n, "obb") || iequals(n, "media"); };
  if (parent.depth == 1) return iequals(parent.name, "Android") && shared(name);
  return parent.depth == 2 && parent.parent && iequals(parent.parent->name, "Android") && shared(parent.name);
}

// The recycle bin's store in shared storage: what it holds is restorable, empty or not.
bool recycle_store(const Folder& parent, std::string_view name) {
  std::string_view store = paths::kSharedRecycleDir.substr(paths::kSharedRecycleParent.size() + 1);
  return parent.depth == 1 && iequals(parent.name, paths::kSharedRecycleParent) && iequals(name, store);
}

// The child folder `name` of `f`, opened without following a link; null when it is not to be
// cleaned (too deep, excluded, gone or unreadable), which keeps `f`.
FolderPtr EmptyWalker::open_child(const FolderPtr& f, const std::string& name) {
  if (f->depth + 1 > kEmptyMaxDepth || g_cancel.load(std::memory_order_relaxed)) return nullptr;
  std::string path = f->path + "/" + name;
  if (excluded(name, path, ex_.has_paths()) || recycle_store(*f, name)) return nullptr;
  Fd fd(open_dir_at(f->fd.get(), name.c_str(), true));
  if (!fd) return nullptr;
  auto child = std::make_shared<Folder>();
  child->parent = f;
  child->name = name;
  child->path = std::move(path);
  child->depth = f->depth + 1;
  child->fd = std::move(fd);
  child->keep.store(storage_layout(*f, name), std::memory_order_relaxed);
  if (queue_) queue_->open_folders.fetch_add(1, std::memory_order_relaxed);
  return child;
}

// One step of `f` is done; when it was the last, `f` is complete: it goes when nothing in it
// stayed, and its parent may be complete in turn.
void EmptyWalker::finish(FolderPtr f) {
  while (f && f->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FolderPtr parent = std::move(f->parent);
    if (!parent) {
      if (queue_) queue_->finish();
      return;
    }
    if (f->keep.load(std::memory_order_acquire) || !remove_dir(*parent, *f))
      parent->keep.store(true, std::memory_order_release);
    f->fd.reset();
    if (queue_) queue_->open_folders.fetch_sub(1, std::memory_order_relaxed);
    f = std::move(parent);
  }
}

bool EmptyWalker::remove_if_empty(Folder& f, const char* name, size_t len, bool paths_here) {
  const bool need_path = paths_here || batch_;
  if (need_path) file_path_.assign(f.path).append("/").append(name, len);
  struct stat st;
  if (excluded({name, len}, file_path_, paths_here)) return false;
  if (!stat_at(f.fd.get(), name, st)) return errno == ENOENT;  // gone already: it holds nothing
  if (!S_ISREG(st.st_mode) || st.st_size != 0 || part_of_database(f.fd.get(), {name, len})) return false;
  bool removed = batch_ ? recycle_entry(*batch_, f.fd.get(), name, file_path_, DT_REG)
                        : unlinkat(f.fd.get(), name, 0) == 0;
  if (removed) ++counts.files;
  return removed;
}

bool EmptyWalker::remove_dir(Folder& parent, Folder& f) {
  if (g_before_removal) g_before_removal(f.path);
  const char* name = f.name.c_str();
  if (!batch_) {
    // The kernel refuses a folder that gained an entry since, and a link put in its place.
    if (unlinkat(parent.fd.get(), name, AT_REMOVEDIR) != 0) return false;
  } else {
    // The bin takes a folder whole: make sure it is still this one and still empty.
    struct stat now, mine;
    if (fstatat(parent.fd.get(), name, &now, AT_SYMLINK_NOFOLLOW) != 0 || fstat(f.fd.get(), &mine) != 0 ||
        now.st_dev != mine.st_dev || now.st_ino != mine.st_ino)
      return false;
    DirReader check(f.fd.get(), 1024);
    check.rewind();
    DirEntry e;
    if (check.next(e) || check.error() != 0) return false;
    if (!recycle_entry(*batch_, parent.fd.get(), name, f.path, DT_DIR)) return false;
  }
  ++counts.dirs;
  return true;
}

// A team of pool workers: the caller starts with the root, the others take queued folders.
void clean_as_team(FolderPtr root, const ExclusionSet& ex, RecycleBatch* batch, int workers,
                   EmptyCounts& counts) {
  FolderQueue queue(kQueuePerWorker * workers);
  std::vector<EmptyCounts> per(workers);
  parallel_for(workers, [&](int i) {
    EmptyWalker w(ex, batch, &queue);
    try {
      if (i == 0) w.clean(std::move(root));
      while (FolderPtr f = queue.take()) w.clean(std::move(f));
    } catch (...) {
      queue.finish();  // the root can no longer complete: release the others
      per[i] = w.counts;
      throw;
    }
    per[i] = w.counts;
  });
  for (const EmptyCounts& c : per) counts.files += c.files, counts.dirs += c.dirs;
}

}  // namespace

void set_before_folder_removal_for_test(void (*hook)(const std::string& device_path)) {
  g_before_removal = hook;
}

bool clean_empty(std::string_view dir, EmptyCounts& counts, const ExclusionSet& exclusions,
                 int depth) {
  if (depth > kEmptyMaxDepth || is_excluded(dir, exclusions)) return false;
  auto root = std::make_shared<Folder>();
  root->fd.reset(open_dir_at(AT_FDCWD, paths::host(dir).c_str(), false));
  if (!root->fd) return false;
  root->path = dir;
  root->depth = depth;
  FolderPtr top = root;  // the walk lets go of the root when it completes
  RecycleBatch* batch = current_batch();
  const int workers = std::min(processor_count(), kMaxWorkers);
  if (workers >= 2 && parallel_pool_free()) {
    clean_as_team(std::move(root), exclusions, batch, workers, counts);
  } else {
    EmptyWalker w(exclusions, batch, nullptr);
    w.clean(std::move(root));
    counts.files += w.counts.files;
    counts.dirs += w.counts.dirs;
  }
  return !top->keep.load();
}

}  // namespace tidyd
