// The freezer group, the tables of what was frozen, freezing pids and thawing them.
#include "memory/freezer.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"

namespace tidyd {

namespace pt = process_table;

Freezer& Freezer::instance() {
  static Freezer freezer;
  return freezer;
}

Freezer::~Freezer() {
  for (size_t i = 0; i < uid_count_; ++i)
    if (uids_[i].watch >= 0 && inotify_) inotify_rm_watch(inotify_.get(), uids_[i].watch);
}

bool Freezer::is_excluded_name(std::string_view name) const {
  NameFilter f = exclusion_.load();
  return f && !name.empty() && f(name);
}

namespace {

bool host_exists(std::string_view device_path) {
  struct stat st;
  return ::stat(paths::host(device_path).c_str(), &st) == 0;
}

void write_text(std::string_view device_path, std::string_view text, int flags = 0) {
  Fd fd(::open(paths::host(device_path).c_str(), O_WRONLY | O_CLOEXEC | flags));
  if (fd) (void)!::write(fd.get(), text.data(), text.size());
}

}  // namespace

bool Freezer::try_group(Kind kind, std::string_view root) {
  if (!host_exists(root)) return false;
  std::string dir = std::string(root) + "/" + std::string(paths::kFreezerGroupName);
  if (::mkdir(paths::host(dir).c_str(), 0755) != 0 && errno != EEXIST) return false;
  write_text(std::string(root) + "/cgroup.subtree_control", "+freezer\n", O_APPEND);
  std::string procs = dir + "/cgroup.procs";
  std::string control = dir + (kind == kUnified ? "/cgroup.freeze" : "/freezer.state");
  if (!host_exists(procs) || !host_exists(control)) return false;
  kind_ = kind;
  group_dir_ = dir;
  group_procs_ = procs;
  group_control_ = control;
  group_procs_fd_.reset(::open(paths::host(procs).c_str(), O_WRONLY | O_CLOEXEC));
  write_text(control, kind == kUnified ? "1\n" : "FROZEN\n");
  return true;
}

bool Freezer::discover_locked() {
  if (!discovered_) {
    discovered_ = true;
    for (Kind kind : {kUnified, kLegacy})
      for (std::string_view root : paths::kFreezerRoots)
        if (try_group(kind, root)) return true;
  }
  return kind_ != kNone;
}

bool Freezer::discover() {
  std::lock_guard<std::mutex> lock(mu_);
  return discover_locked();
}

Freezer::Kind Freezer::kind() {
  std::lock_guard<std::mutex> lock(mu_);
  return kind_;
}

std::string Freezer::group_dir() {
  std::lock_guard<std::mutex> lock(mu_);
  return group_dir_;
}

void Freezer::record_pid_locked(int pid, int uid) {
  for (size_t i = 0; i < pid_count_; ++i)
    if (pids_[i].pid == pid) {
      pids_[i].uid = uid;
      return;
    }
  if (pid_count_ < kPidCap) {
    pids_[pid_count_++] = {pid, uid};
    return;
  }
  pids_[0] = pids_[kPidCap - 1];
  pids_[kPidCap - 1] = {pid, uid};
}

int Freezer::find_uid_locked(int uid) const {
  for (size_t i = 0; i < uid_count_; ++i)
    if (uids_[i].uid == uid) return static_cast<int>(i);
  return -1;
}

bool Freezer::open_inotify_locked() {
  if (!inotify_) inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return inotify_.valid();
}

int Freezer::inotify_fd() {
  std::lock_guard<std::mutex> lock(mu_);
  open_inotify_locked();
  return inotify_.get();
}

bool Freezer::freeze_pids(int uid, const int* pids, size_t count, const foreground::TopAppPids* top) {
  if (count == 0 || !pids || !pt::is_managed_uid(uid) || protected_uids::is_protected_uid(uid) ||
      uid == g_foreground_uid.load())
    return false;
  foreground::TopAppPids read_top;
  if (!top) {
    foreground::read_top_app_pids(read_top);
    top = &read_top;
  }
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < top->count; ++j)
      if (pids[i] == top->pids[j]) return false;
  if (!discover()) return false;
  size_t moved = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!group_procs_fd_) group_procs_fd_.reset(::open(paths::host(group_procs_).c_str(), O_WRONLY | O_CLOEXEC));
    if (kind_ == kNone || !group_procs_fd_) return false;
    for (size_t i = 0; i < count; ++i) {
      if (pids[i] < 2 || !pt::write_pid(group_procs_fd_.get(), pids[i])) continue;
      record_pid_locked(pids[i], uid);
      ++moved;
    }
  }
  if (moved == 0) return false;
  register_uid(uid);
  return true;
}

void Freezer::register_uid(int uid) {
  if (uid < 10000) return;
  bool need_watch, need_fd;
  int ino;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int i = find_uid_locked(uid);
    need_watch = i < 0 || uids_[i].watch < 0;
    need_fd = i < 0 || !uids_[i].procs_fd;
    if (!need_watch && !need_fd) return;
    open_inotify_locked();
    ino = inotify_.get();
  }
  char dir[pt::kUidDirCap];
  int wd = -1;
  Fd fd;
  if (pt::uid_cgroup_dir(uid, dir, sizeof dir)) {
    std::string host = paths::host(dir);
    if (need_watch && ino >= 0)
      wd = inotify_add_watch(ino, host.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
    if (need_fd) fd.reset(::open((host + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    int i = find_uid_locked(uid);
    // A thaw that ran meanwhile took the uid's pids back: it is not frozen any more.
    bool has_pids = false;
    for (size_t p = 0; p < pid_count_ && !has_pids; ++p) has_pids = pids_[p].uid == uid;
    if (i < 0 && has_pids && uid_count_ < kUidCap) {
      i = static_cast<int>(uid_count_++);
      uids_[i] = FrozenUid{};
      uids_[i].uid = uid;
    }
    if (i >= 0) {
      if (uids_[i].watch < 0 && wd >= 0) uids_[i].watch = std::exchange(wd, -1);
      if (!uids_[i].procs_fd && fd) uids_[i].procs_fd = std::move(fd);
    }
  }
  if (wd >= 0 && ino >= 0) inotify_rm_watch(ino, wd);
}

bool Freezer::is_frozen(int uid) {
  std::lock_guard<std::mutex> lock(mu_);
  return find_uid_locked(uid) >= 0;
}

size_t Freezer::frozen_uids(int* out, size_t cap) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t i = 0; i < uid_count_ && n < cap; ++i) out[n++] = uids_[i].uid;
  return n;
}

size_t Freezer::frozen_pids_of_uid(int uid, int* out, size_t cap) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t i = 0; i < pid_count_ && n < cap; ++i)
    if (pids_[i].uid == uid) out[n++] = pids_[i].pid;
  return n;
}

size_t Freezer::frozen_pids(int* out, size_t cap) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t i = 0; i < pid_count_ && n < cap; ++i) out[n++] = pids_[i].pid;
  return n;
}

void Freezer::reset_for_test() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < uid_count_; ++i) {
      if (uids_[i].watch >= 0 && inotify_) inotify_rm_watch(inotify_.get(), uids_[i].watch);
      uids_[i] = FrozenUid{};
    }
    uid_count_ = 0;
    pid_count_ = 0;
    discovered_ = false;
    kind_ = kNone;
    group_dir_.clear();
    group_procs_.clear();
    group_control_.clear();
    group_procs_fd_.reset();
    inotify_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_count_ = 0;
  }
  pending_check.store(0);
  exclusion_.store(nullptr);
}

}  // namespace tidyd
