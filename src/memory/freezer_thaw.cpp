// Thawing: moving frozen processes back into their app cgroups, and taking over what an earlier
// instance left in its groups.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/paths.h"
#include "memory/freezer.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"

namespace tidyd {

namespace pt = process_table;

namespace {

bool contains(const int* list, size_t n, int v) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == v) return true;
  return false;
}

}  // namespace

void Freezer::take_for_thaw_locked(int uid, ThawTake& t) {
  for (size_t i = 0; i < pid_count_ && t.count < kPidCap; ++i)
    if (pids_[i].uid == uid) t.pids[t.count++] = pids_[i].pid;
  int e = find_uid_locked(uid);
  t.has_entry = e >= 0;
  if (t.has_entry) {
    t.procs_fd = std::move(uids_[e].procs_fd);
    t.watch = std::exchange(uids_[e].watch, -1);
  }
  t.inotify = inotify_.get();
  t.group_procs = group_procs_;
}

size_t Freezer::move_back(int uid, ThawTake& t, int proc_fd, int* stuck) {
  char dir[pt::kUidDirCap];
  bool have_dir = pt::uid_cgroup_dir(uid, dir, sizeof dir);
  if (!t.procs_fd && have_dir)
    t.procs_fd.reset(::open(paths::host(std::string(dir) + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  size_t nstuck = 0;
  for (size_t i = 0; i < t.count; ++i) {
    int pid = t.pids[i];
    // A recorded pid may since name a process of another app: that one goes to its own app's
    // group if it sits in ours, and is left alone otherwise.
    int owner = pt::uid_of_pid(pid, proc_fd);
    if (owner != uid) {
      if (owner != 0 && pt::has_freezer_marker(pid)) pt::move_pid_to_uid_cgroup(pid, owner);
      continue;
    }
    if (!pt::write_pid(t.procs_fd.get(), pid) && !pt::move_pid_to_uid_cgroup(pid, uid) &&
        pt::has_freezer_marker(pid))
      stuck[nstuck++] = pid;  // still frozen: stays recorded for the next thaw
  }
  t.procs_fd.reset();
  if (have_dir) {
    Fd f(::open(paths::host(std::string(dir) + "/cgroup.freeze").c_str(), O_WRONLY | O_CLOEXEC));
    if (f) (void)!::write(f.get(), "0\n", 2);
  }
  return nstuck;
}

// Forgets what was moved back; a pid frozen meanwhile (the memory thread racing a platform
// callback) or one that would not move stays recorded and keeps the uid frozen.
void Freezer::forget_thawed_locked(int uid, const ThawTake& t, const int* stuck, size_t nstuck) {
  size_t w = 0;
  bool left = nstuck > 0;
  for (size_t i = 0; i < pid_count_; ++i) {
    bool moved = pids_[i].uid == uid && contains(t.pids, t.count, pids_[i].pid) &&
                 !contains(stuck, nstuck, pids_[i].pid);
    if (!moved) pids_[w++] = pids_[i];
    left = left || (!moved && pids_[i].uid == uid);
  }
  pid_count_ = w;
  for (size_t i = 0; i < nstuck; ++i) record_pid_locked(stuck[i], uid);
  int e = find_uid_locked(uid);
  if (e < 0 || left) return;
  if (uids_[e].watch >= 0 && inotify_) inotify_rm_watch(inotify_.get(), uids_[e].watch);
  uids_[e] = std::move(uids_[uid_count_ - 1]);
  uids_[--uid_count_] = FrozenUid{};
}

void Freezer::thaw_uid(int uid, int hint_pid, int proc_fd) {
  if (!pt::is_managed_uid(uid)) return;
  cancel_check(uid);
  discover();
  ThawTake t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    take_for_thaw_locked(uid, t);
  }
  if (t.count == 0 && !t.has_entry) {
    // Not frozen by this instance: only a process that carries the group's marker is ours.
    int pid = hint_pid >= 2 && pt::uid_of_pid(hint_pid, proc_fd) == uid && pt::has_freezer_marker(hint_pid)
                  ? hint_pid
                  : foreground::top_app_pid_of_uid(uid);
    if (pid < 2 || !pt::has_freezer_marker(pid)) return;
    t.pids[t.count++] = pid;
  }
  if (t.watch >= 0 && t.inotify >= 0) inotify_rm_watch(t.inotify, t.watch);
  if (!t.group_procs.empty()) {
    int in_group[kPidCap];
    size_t g = pt::read_pid_list(t.group_procs, in_group, kPidCap);
    for (size_t i = 0; i < g && t.count < kPidCap; ++i)
      if (!contains(t.pids, t.count, in_group[i]) && pt::uid_of_pid(in_group[i], proc_fd) == uid)
        t.pids[t.count++] = in_group[i];
  }
  int stuck[kPidCap];
  size_t nstuck = move_back(uid, t, proc_fd, stuck);
  std::lock_guard<std::mutex> lock(mu_);
  forget_thawed_locked(uid, t, stuck, nstuck);
}

void Freezer::thaw_pid(int pid) {
  if (pid < 2) return;
  // Only a process that still sits in the group is moved: a pid that was recycled is not ours.
  if (pt::has_freezer_marker(pid) && !pt::move_pid_to_uid_cgroup(pid, pt::uid_of_pid(pid, -1)) &&
      pt::has_freezer_marker(pid))
    return;  // still frozen: stays recorded
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < pid_count_; ++i)
    if (pids_[i].pid == pid) {
      pids_[i] = pids_[--pid_count_];
      break;
    }
}

void Freezer::move_back_group(std::string_view group_procs) {
  // Several rounds: a group may hold more pids than one read takes.
  for (int round = 0; round < 64; ++round) {
    int pids[kPidCap];
    size_t n = pt::read_pid_list(group_procs, pids, kPidCap);
    size_t moved = 0;
    for (size_t i = 0; i < n; ++i)
      if (pt::move_pid_to_uid_cgroup(pids[i], pt::uid_of_pid(pids[i], -1))) ++moved;
    if (n < kPidCap || moved == 0) return;
  }
}

void Freezer::thaw_all() {
  int uids[kUidCap];
  size_t nu = frozen_uids(uids, kUidCap);
  for (size_t i = 0; i < nu; ++i) thaw_uid(uids[i], 0, -1);
  int pids[kPidCap];
  size_t np = frozen_pids(pids, kPidCap);
  for (size_t i = 0; i < np; ++i) thaw_pid(pids[i]);
  std::string procs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    procs = group_procs_;
  }
  // Whatever else sits in the group (a pid the tables lost) goes back too.
  if (!procs.empty()) move_back_group(procs);
}

void Freezer::release_leftovers() {
  // Looks in every place the group can be without creating it: a device that never froze
  // anything gets no group.
  for (std::string_view root : paths::kFreezerRoots) {
    std::string procs = std::string(root) + "/" + std::string(paths::kFreezerGroupName) + "/cgroup.procs";
    if (::access(paths::host(procs).c_str(), F_OK) == 0) move_back_group(procs);
  }
  for (std::string_view dir : paths::kEarlierFreezerGroups) {
    move_back_group(std::string(dir) + "/cgroup.procs");
    ::rmdir(paths::host(dir).c_str());
  }
}

void Freezer::adopt_previous_run() {
  discover();
  std::string current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    current = group_procs_;
  }
  int fg = g_foreground_uid.load();
  int adopted[kUidCap];
  size_t na = 0;
  std::string groups[4];
  for (size_t i = 0; i < 3; ++i) groups[i] = std::string(paths::kEarlierFreezerGroups[i]) + "/cgroup.procs";
  groups[3] = current;  // a killed instance leaves its processes here
  for (const std::string& g : groups) {
    if (g.empty()) continue;
    int pids[kPidCap];
    size_t n = pt::read_pid_list(g, pids, kPidCap);
    for (size_t i = 0; i < n; ++i) {
      int pid = pids[i], uid = pt::uid_of_pid(pid, -1);
      if (uid == 0) continue;
      char name[pt::kNameCap];
      int oom = pt::read_oom_score_adj(pid, -1);
      bool keep = uid != fg && pt::is_managed_uid(uid) && oom >= kFreezeFloor && pt::oom_valid(oom) &&
                  !protected_uids::is_protected_uid(uid) && !pt::process_name(pid, name, sizeof name) &&
                  !is_excluded_name(name);
      if (keep) {
        std::lock_guard<std::mutex> lock(mu_);
        keep = group_procs_fd_ && pt::write_pid(group_procs_fd_.get(), pid);
        if (keep) record_pid_locked(pid, uid);
      }
      if (!keep) {
        pt::move_pid_to_uid_cgroup(pid, uid);
        continue;
      }
      if (!contains(adopted, na, uid) && na < kUidCap) adopted[na++] = uid;
    }
  }
  for (size_t i = 0; i < na; ++i) register_uid(adopted[i]);
  for (std::string_view dir : paths::kEarlierFreezerGroups) ::rmdir(paths::host(dir).c_str());
}

}  // namespace tidyd
