// The freeze policy: an app is frozen only in the background, unprotected, and with every process
// at an oom_score_adj of 201 or more. Also the revalidation of frozen apps and the sweep.
#include <string>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/stats.h"
#include "core/dir_reader.h"
#include "memory/freezer.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"

namespace tidyd {

namespace pt = process_table;

namespace {

constexpr size_t kUidPidCap = 128;

struct OomFigures {
  size_t valid = 0;
  int min = pt::kOomUnknown;
  int max = pt::kOomMin - 1;
  int max_pid = 0;
};

OomFigures oom_figures(const int* pids, size_t n, int proc_fd) {
  OomFigures f;
  for (size_t i = 0; i < n; ++i) {
    int v = pt::read_oom_score_adj(pids[i], proc_fd);
    if (!pt::oom_valid(v)) continue;
    ++f.valid;
    if (v < f.min) f.min = v;
    if (v > f.max) {
      f.max = v;
      f.max_pid = pids[i];
    }
  }
  return f;
}

bool contains(const int* list, size_t n, int v) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == v) return true;
  return false;
}

}  // namespace

bool Freezer::oom_all_background(const int* pids, size_t count, int proc_fd) const {
  OomFigures f = oom_figures(pids, count, proc_fd);
  return f.valid > 0 && f.min >= kFreezeFloor;
}

void Freezer::thaw_excluded_pids(int uid) {
  int pids[kPidCap];
  size_t n = frozen_pids_of_uid(uid, pids, kPidCap);
  for (size_t i = 0; i < n; ++i) {
    char name[pt::kNameCap];
    bool prot = pt::process_name(pids[i], name, sizeof name);
    if (prot || is_excluded_name(name)) thaw_pid(pids[i]);
  }
}

void Freezer::report_freeze(int pid, int proc_fd) {
  long mib = pt::resident_mib_of_pid(pid, proc_fd);
  char name[pt::kNameCap];
  pt::process_name(pid, name, sizeof name);
  std::string line(paths::kFreezeLogTitle);
  line += ' ';
  line += name[0] ? std::string_view(name) : paths::kFreezeNamePlaceholder;
  if (mib > 0) {
    line += paths::kFreezeSizeSeparator;
    line += std::to_string(mib);
    line += paths::kFreezeSizeUnit;
  }
  log_line(line);
  if (mib > 0) stats_add_one("process", static_cast<int>(mib > 0x7fffffff ? 0x7fffffff : mib));
  feature_log_trim();
}

bool Freezer::freeze_check(int uid, bool force, int proc_fd, const foreground::TopAppPids* top,
                           long long first_request_ns) {
  if (!g_freeze_mode.load() || !pt::is_managed_uid(uid)) return false;
  if (uid == g_foreground_uid.load()) {
    if (is_frozen(uid)) thaw_uid(uid, 0, proc_fd);
    cancel_check(uid);
    return false;
  }
  if (!force && is_frozen(uid)) {
    thaw_excluded_pids(uid);
    int pids[kUidPidCap];
    size_t n = frozen_pids_of_uid(uid, pids, kUidPidCap);
    if (!oom_all_background(pids, n, proc_fd)) thaw_uid(uid, 0, proc_fd);
    cancel_check(uid);
    return false;
  }
  if (!force && protected_uids::is_protected_uid(uid)) {
    cancel_check(uid);
    return false;
  }
  int all[kUidPidCap], kept[kUidPidCap];
  size_t n = pt::pids_of_uid(uid, all, kUidPidCap), k = 0;
  for (size_t i = 0; i < n; ++i) {
    // Excluded and protected names stay running; so does a pid that now belongs to someone else.
    if (all[i] < 2 || pt::uid_of_pid(all[i], proc_fd) != uid) continue;
    char name[pt::kNameCap];
    if (pt::process_name(all[i], name, sizeof name) || is_excluded_name(name)) continue;
    kept[k++] = all[i];
  }
  OomFigures f = oom_figures(kept, k, proc_fd);
  if (k == 0 || f.valid == 0 || f.min < kFreezeFloor) {
    if (!force && is_frozen(uid)) thaw_uid(uid, 0, proc_fd);
    if (!force && f.valid > 0) {
      schedule_check(uid, 500, first_request_ns);
      return false;
    }
    cancel_check(uid);
    return false;
  }
  if (!freeze_pids(uid, kept, k, top)) return false;
  // A pid that exited and was reused between the look above and the move is not this app's.
  for (size_t i = 0; i < k; ++i)
    if (pt::uid_of_pid(kept[i], proc_fd) != uid) thaw_pid(kept[i]);
  cancel_check(uid);
  report_freeze(f.max_pid, proc_fd);
  return true;
}

void Freezer::revalidate(int proc_fd, const int* skip_uids, size_t skip_count) {
  int uids[kUidCap];
  size_t nu = frozen_uids(uids, kUidCap);
  int fg = g_foreground_uid.load();
  for (size_t i = 0; i < nu; ++i) {
    int uid = uids[i];
    if (skip_uids && contains(skip_uids, skip_count, uid)) continue;
    if (uid == fg || protected_uids::is_protected_uid(uid)) {
      thaw_uid(uid, 0, proc_fd);
      continue;
    }
    int pids[kPidCap];
    size_t n = frozen_pids_of_uid(uid, pids, kPidCap);
    if (n == 0) n = pt::pids_of_uid(uid, pids, kPidCap);
    if (n == 0 || !oom_all_background(pids, n, proc_fd)) thaw_uid(uid, 0, proc_fd);
  }
}

int Freezer::sweep(int proc_fd) {
  foreground::TopAppPids top;
  foreground::read_top_app_pids(top);
  int skip[kUidCap + 16];
  size_t ns = frozen_uids(skip, kUidCap), top_uids = 0;
  for (size_t i = 0; i < top.count && top_uids < 16; ++i) {
    int uid = pt::uid_of_pid(top.pids[i], proc_fd);
    if (pt::is_app_uid(uid) && !contains(skip, ns, uid)) {
      skip[ns++] = uid;
      ++top_uids;
    }
  }
  protected_uids::refresh();
  int fg = g_foreground_uid.load();
  Fd root(pt::open_dir(pt::apps_cgroup_root()));
  if (!root) return 0;
  int frozen = 0;
  DirReader reader(root.get(), 8192);
  DirEntry e;
  while (reader.next(e)) {
    std::string_view name(e.name, e.length);
    int uid;
    if (!name.starts_with("uid_") || !parse_int32(name.substr(4), uid) || name[4] == '-' || name[4] == '+')
      continue;
    if (!pt::is_listed_app_uid(uid) || uid == fg || protected_uids::is_protected_uid(uid) ||
        contains(skip, ns, uid))
      continue;
    if (freeze_check(uid, true, proc_fd, &top, mono_ns())) ++frozen;
  }
  if (frozen > 0) feature_log_trim();
  return frozen;
}

}  // namespace tidyd
