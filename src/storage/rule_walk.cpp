// The walk of compiled pattern trees. A directory whose node set is one node of literal names is
// not listed: each name is tried directly. Everything else is read in getdents64 batches and each
// entry matched against the node set. With the pool free, a team of pool workers shares the walk
// through one queue of directories: a worker hands a subdirectory to the queue while it has room
// and walks it itself otherwise. With the pool held elsewhere, wide directories are split instead.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "storage/recycle_domain.h"
#include "storage/remove.h"
#include "storage/rule_engine.h"
#include "storage/rule_screen.h"
#include "storage/storage_roots.h"

namespace tidyd {
namespace {

std::atomic<int> g_running_walks{0};
// 0 on a walk's own thread, 1 inside a split of it, 2 inside a split of a split (no further).
thread_local int t_split_level = 0;

constexpr unsigned kMaxDepth = 1024;
constexpr size_t kReadBuffer = 32768;
constexpr size_t kTopSplitMin = 16;
constexpr size_t kInnerSplitMin = 48;
constexpr size_t kMaxShares = 32;
constexpr size_t kQueuePerWorker = 4;
std::atomic<size_t> g_share_limit{kMaxShares};

bool may_be_dir(unsigned char t) { return t == DT_DIR || t == DT_LNK || t == DT_UNKNOWN; }

// The storage roots and top directories stay whatever pattern reached them, and so does the
// daemon's own directory with everything in it.
bool guarded(std::string_view path) {
  if (is_protected_path(path)) return true;
  std::string_view own = paths::kDataDir, p = strip_root_view(path);
  if (p.size() >= own.size() && iequals(p.substr(0, own.size()), own) &&
      (p.size() == own.size() || p[own.size()] == '/'))
    return true;
  std::string canon = canonical_storage_path(path);
  if (classify_storage_path(path).kind != StorageAlias::None && is_protected_path(canon))
    return true;
  return recycle::touches_domain_store(strip_root_view(canon));  // the bin's own folders
}

struct Item {
  uint32_t name_off;
  uint32_t next_off;
  uint32_t next_len;
  unsigned char type;
  uint8_t flags;
};

class WorkQueue;

struct Level {
  std::unique_ptr<char[]> buf;
  std::string names;
  std::vector<Item> items;
  std::vector<uint32_t> next;
};

class Walker {
 public:
  Walker(const PatternTree& tree, const ExclusionSet& ex, std::string path)
      : tree_(tree), ex_(ex), path_(std::move(path)) {}
  uint32_t count() const { return count_; }
  void set_queue(WorkQueue* q) { queue_ = q; }
  void reset_path(std::string path) { path_ = std::move(path); }

  void walk_dir(int fd, const uint32_t* nodes, size_t n, bool excluded, unsigned depth);
  void handle_named(int fd, uint32_t child, bool excluded, bool paths_here, unsigned depth);
  void handle_listed(int fd, const Level& lv, const Item& it, bool excluded, bool paths_here,
                     unsigned depth);

 private:
  Level& level(unsigned depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    Level& lv = levels_[depth];
    if (!lv.buf) lv.buf = std::make_unique<char[]>(kReadBuffer);
    return lv;
  }
  size_t push(std::string_view name) {
    size_t old = path_.size();
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(name);
    return old;
  }
  // `paths_here`: some path exclusion lies below the current directory (asked once per
  // directory); without one no entry of it is path-excluded or holds a path exclusion, unless
  // the directory itself is excluded, which `parent` carries.
  bool excluded_entry(std::string_view name, bool parent, bool paths_here) const {
    return parent || (ex_.has_names() && ex_.name_hit(name)) || (paths_here && ex_.path_hit(path_));
  }
  // Forced patterns ignore exclusions; an ordinary one spares an excluded entry and a directory
  // that holds an excluded path.
  bool removable(uint8_t flags, bool excluded, bool paths_here) const {
    if (flags & kForced) return true;
    return (flags & kOrdinary) && !excluded && !(paths_here && ex_.path_below(path_));
  }
  bool paths_below_here() const { return ex_.has_paths() && ex_.path_below(path_); }
  bool any_forced(const uint32_t* nodes, size_t n) const {
    for (size_t i = 0; i < n; ++i)
      if (tree_.node(nodes[i]).forced_below) return true;
    return false;
  }
  bool try_remove(int fd, const char* name, unsigned char type) {
    if (guarded(path_) || !remove_entry(fd, name, path_, type)) return false;
    ++count_;
    return true;
  }
  void enter(int fd, const char* name, size_t parent_len, const uint32_t* nodes, size_t n,
             bool excluded, unsigned depth);
  template <class Fn>
  void split(size_t items, size_t shares, Fn&& handle);

  const PatternTree& tree_;
  const ExclusionSet& ex_;
  std::string path_;
  uint32_t count_ = 0;
  std::deque<Level> levels_;
  WorkQueue* queue_ = nullptr;  // set in a team walk
};

// A directory waiting for a team worker: its descriptor, device path and node set.
struct DirTask {
  Fd fd;
  std::string path;
  std::vector<uint32_t> nodes;
  bool excluded;
  unsigned depth;
};

// The directories of a team walk. Bounded, so that queued descriptors stay few; a full queue
// means the finder walks the directory itself.
class WorkQueue {
 public:
  explicit WorkQueue(size_t cap) : cap_(cap) {}
  bool has_room() const { return queued_.load(std::memory_order_relaxed) < cap_; }
  // Takes `t` when there is room; otherwise leaves it to the caller.
  bool offer(DirTask& t) {
    std::lock_guard<std::mutex> g(mu_);
    if (tasks_.size() >= cap_) return false;
    tasks_.push_back(std::move(t));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    cv_.notify_one();
    return true;
  }
  // The next directory, or false once the queue is empty and no worker can add to it.
  bool take(DirTask& out) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !tasks_.empty() || active_ == 0; });
    if (tasks_.empty()) return false;
    out = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    ++active_;
    return true;
  }
  void done() {
    std::lock_guard<std::mutex> g(mu_);
    if (--active_ == 0 && tasks_.empty()) cv_.notify_all();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DirTask> tasks_;
  std::atomic<size_t> queued_{0};
  size_t active_ = 0;
};

// Shares pull items from one counter, so a slow subtree does not hold up the others.
template <class Fn>
void Walker::split(size_t items, size_t shares, Fn&& handle) {
  shares = std::min(shares, g_share_limit.load(std::memory_order_relaxed));
  if (shares < 2) {
    for (size_t k = 0; k < items; ++k) handle(*this, k);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<uint32_t> total{0};
  int level = t_split_level + 1;
  parallel_for(static_cast<int>(shares), [&](int) {
    int saved = t_split_level;
    t_split_level = level;
    Walker w(tree_, ex_, path_);
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < items;) handle(w, k);
    total.fetch_add(w.count_, std::memory_order_relaxed);
    t_split_level = saved;
  });
  count_ += total.load();
}

void Walker::enter(int fd, const char* name, size_t parent_len, const uint32_t* nodes, size_t n,
                   bool excluded, unsigned depth) {
  if (excluded && !any_forced(nodes, n)) return;  // nothing below could be removed
  if (skip_mount_view(std::string_view(path_).substr(0, parent_len), name)) return;
  Fd child(open_dir_at(fd, name, true));
  if (!child) return;
  if (queue_ && queue_->has_room()) {
    DirTask t{std::move(child), path_, std::vector<uint32_t>(nodes, nodes + n), excluded, depth + 1};
    if (queue_->offer(t)) return;
    child = std::move(t.fd);
  }
  walk_dir(child.get(), nodes, n, excluded, depth + 1);
}

void Walker::handle_named(int fd, uint32_t c, bool excluded, bool paths_here, unsigned depth) {
  const PatternNode& ch = tree_.node(c);
  const char* name = ch.comp.text.c_str();
  size_t old = push(ch.comp.text);
  bool excl = excluded_entry(ch.comp.text, excluded, paths_here);
  bool go_on = ch.has_children();
  if (removable(ch.terminal, excl, paths_here)) {
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      go_on = false;  // not there
    } else {
      unsigned char t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      if (try_remove(fd, name, t) || t != DT_DIR) go_on = false;
    }
  }
  if (go_on) enter(fd, name, old, &c, 1, excl, depth);
  path_.resize(old);
}

void Walker::handle_listed(int fd, const Level& lv, const Item& it, bool excluded, bool paths_here,
                           unsigned depth) {
  const char* name = lv.names.data() + it.name_off;
  size_t old = push(name);
  bool excl = excluded_entry(name, excluded, paths_here);
  if (!(removable(it.flags, excl, paths_here) && try_remove(fd, name, it.type)) && it.next_len > 0)
    enter(fd, name, old, lv.next.data() + it.next_off, it.next_len, excl, depth);
  path_.resize(old);
}

void Walker::walk_dir(int fd, const uint32_t* nodes, size_t n, bool excluded, unsigned depth) {
  if (depth > kMaxDepth || g_cancel.load(std::memory_order_relaxed)) return;
  bool paths_here = paths_below_here();
  if (n == 1 && tree_.node(nodes[0]).only_literals()) {
    const std::vector<uint32_t>& lits = tree_.node(nodes[0]).literals;
    if (lits.size() >= kTopSplitMin && !queue_ && t_split_level == 0 && parallel_pool_free()) {
      split(lits.size(), std::min(lits.size(), kMaxShares),
            [&](Walker& w, size_t k) { w.handle_named(fd, lits[k], excluded, paths_here, depth); });
    } else {
      for (uint32_t c : lits) handle_named(fd, c, excluded, paths_here, depth);
    }
    return;
  }
  Level& lv = level(depth);
  lv.names.clear();
  lv.items.clear();
  lv.next.clear();
  DirReader reader(fd, lv.buf.get(), kReadBuffer);
  for (DirEntry e; reader.next(e);) {
    std::string_view name(e.name, e.length);
    if (name.find('/') != std::string_view::npos) continue;
    uint8_t flags = 0;
    size_t before = lv.next.size();
    bool dir = may_be_dir(e.type);
    for (size_t k = 0; k < n; ++k) tree_.match(nodes[k], name, dir, flags, lv.next);
    if (flags == 0 && lv.next.size() == before) continue;
    lv.items.push_back({static_cast<uint32_t>(lv.names.size()), static_cast<uint32_t>(before),
                        static_cast<uint32_t>(lv.next.size() - before), e.type, flags});
    lv.names.append(name).push_back('\0');
  }
  size_t m = lv.items.size();
  size_t shares = 0;
  if (queue_) {
    // the team shares this directory's subdirectories through the queue
  } else if (m >= kTopSplitMin && t_split_level == 0 && parallel_pool_free()) {
    shares = std::min(m, kMaxShares);
  } else if (m >= kInnerSplitMin && t_split_level == 1) {
    size_t cpus = static_cast<size_t>(std::max(1, processor_count()));
    size_t walks = static_cast<size_t>(std::max(1, g_running_walks.load()));
    if (cpus / walks >= 2) shares = std::min(m, cpus / walks);
  }
  if (shares >= 2) {
    split(m, shares, [&](Walker& w, size_t k) {
      w.handle_listed(fd, lv, lv.items[k], excluded, paths_here, depth);
    });
  } else {
    for (const Item& it : lv.items) handle_listed(fd, lv, it, excluded, paths_here, depth);
  }
}

// Every team worker takes directories from the queue until none is left anywhere.
uint32_t team_walk(Fd fd, std::string path, const PatternTree& tree, const ExclusionSet& ex,
                   uint32_t start_node, bool excluded, size_t workers) {
  WorkQueue queue(workers * kQueuePerWorker);
  DirTask first{std::move(fd), std::move(path), {start_node}, excluded, 0};
  queue.offer(first);
  std::atomic<uint32_t> total{0};
  parallel_for(static_cast<int>(workers), [&](int) {
    // A walk inside the team never splits on its own; pool threads outlive the walk, so the
    // level is put back even when a task throws, and so is the queue's count of busy workers.
    struct Restore {
      int saved = t_split_level;
      ~Restore() { t_split_level = saved; }
    } restore;
    struct Finish {
      WorkQueue& q;
      ~Finish() { q.done(); }
    };
    t_split_level = 2;
    Walker w(tree, ex, std::string());
    w.set_queue(&queue);
    for (DirTask t; queue.take(t);) {
      Finish finish{queue};
      w.reset_path(std::move(t.path));
      w.walk_dir(t.fd.get(), t.nodes.data(), t.nodes.size(), t.excluded, t.depth);
      t.fd.reset();
    }
    total.fetch_add(w.count(), std::memory_order_relaxed);
  });
  return total.load();
}

uint32_t walk_from(Fd fd, std::string path, const PatternTree& tree, const ExclusionSet& ex,
                   uint32_t start_node) {
  bool excluded = ex.name_hit(path) || ex.path_hit(path);
  size_t workers = std::min(static_cast<size_t>(std::max(1, processor_count())),
                            g_share_limit.load(std::memory_order_relaxed));
  if (workers >= 2 && t_split_level == 0 && parallel_pool_free())
    return team_walk(std::move(fd), std::move(path), tree, ex, start_node, excluded, workers);
  Walker w(tree, ex, std::move(path));
  w.walk_dir(fd.get(), &start_node, 1, excluded, 0);
  return w.count();
}

// The working directory as a device path (under a simulated root, the part below it).
std::string device_cwd() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return ".";
  std::string cwd(buf);
  const std::string& root = paths::root();
  if (root.empty()) return cwd;
  char real_root[PATH_MAX];
  if (!realpath(root.c_str(), real_root)) return cwd;
  std::string_view rr(real_root);
  if (cwd == rr) return "/";
  if (std::string_view(cwd).starts_with(rr) && cwd[rr.size()] == '/') return cwd.substr(rr.size());
  return cwd;
}

// Takes the "/proc/1/root" chain out of the tree: it is walked as one step from init's root.
uint32_t detach_root_view(PatternTree& tree) {
  uint32_t proc = tree.literal_child(0, "proc");
  uint32_t one = proc ? tree.literal_child(proc, "1") : 0;
  uint32_t root = one ? tree.literal_child(one, "root") : 0;
  if (!root) return 0;
  PatternNode& p = tree.mutable_node(one);
  auto it = std::find(p.literals.begin(), p.literals.end(), root);
  if (!p.literal_keys.empty()) p.literal_keys.erase(p.literal_keys.begin() + (it - p.literals.begin()));
  p.literals.erase(it);
  return root;
}

}  // namespace

std::string relative_walk_start() { return device_cwd(); }

void set_walk_share_limit_for_test(int n) {
  g_share_limit.store(n > 0 ? static_cast<size_t>(n) : kMaxShares);
}

uint32_t walk_tree(PatternTree& tree, const ExclusionSet& ex, std::string_view start) {
  g_running_walks.fetch_add(1);
  uint32_t total = 0;
  if (start == "/") {
    if (uint32_t rv = detach_root_view(tree)) {
      Fd fd(open_dir_at(AT_FDCWD, paths::host(paths::kRootView).c_str(), false));
      if (fd) total += walk_from(std::move(fd), std::string(paths::kRootView), tree, ex, rv);
    }
    Fd fd(open_dir_at(AT_FDCWD, paths::host("/").c_str(), false));
    if (fd) total += walk_from(std::move(fd), "/", tree, ex, 0);
  } else if (start.empty()) {
    Fd fd(open_dir_at(AT_FDCWD, ".", false));
    if (fd) total += walk_from(std::move(fd), device_cwd(), tree, ex, 0);
  } else {
    Fd fd(open_dir_at(AT_FDCWD, paths::host(start).c_str(), false));
    if (fd) total += walk_from(std::move(fd), std::string(start), tree, ex, 0);
  }
  g_running_walks.fetch_sub(1);
  return total;
}

}  // namespace tidyd
