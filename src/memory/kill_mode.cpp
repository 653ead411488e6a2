#include "memory/kill_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/stats.h"
#include "memory/freezer.h"
#include "memory/process_calls.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"

namespace tidyd::kill_mode {
namespace {

constexpr int kLifeUnreadable = 1;
constexpr int kLifeRanked = 2;   // oom_score_adj 200 or below, or not expendable
constexpr int kLifeExcluded = 60;

size_t position(int pid, uint64_t identity) {
  return static_cast<size_t>((static_cast<uint64_t>(pid) * 2654435761u) ^ identity) % DecisionCache::kPositions;
}

bool read_cmdline_name(int pid, int proc_fd, std::string& out) {
  char rel[48];
  snprintf(rel, sizeof rel, "%d/cmdline", pid);
  Fd fd(proc_fd >= 0 ? openat(proc_fd, rel, O_RDONLY | O_CLOEXEC)
                     : open(paths::host(std::string("/proc/") + rel).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[256];
  ssize_t n = read(fd.get(), buf, 255);
  if (n <= 0) return false;
  buf[n] = '\0';
  out.assign(buf);  // up to the first NUL
  return !out.empty();
}

// The base name of the first word, at most 95 bytes.
std::string base_name(std::string_view s) {
  size_t end = s.find_first_of(" \t");
  s = s.substr(0, end);
  size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return std::string(s.substr(0, 95));
}

// Stops and kills the process if it is still the one the scan saw.
bool kill_checked(const Candidate& c) {
  Fd pidfd(static_cast<int>(proc_calls::pidfd_open(c.pid)));
  if (!pidfd && errno == ENOSYS) {
    if (identity_of(c.pid, -1) != c.identity) return false;
    kill(c.pid, SIGSTOP);
    return kill(c.pid, SIGKILL) == 0;
  }
  if (!pidfd || identity_of(c.pid, -1) != c.identity) return false;
  proc_calls::pidfd_send_signal(pidfd.get(), SIGSTOP);
  if (!proc_calls::pidfd_send_signal(pidfd.get(), SIGKILL)) return false;
  proc_calls::process_mrelease(pidfd.get());
  return true;
}

void log_kill(const Candidate& c) {
  std::string line(paths::kKillLineTitle);
  line += ' ';
  line += c.name.empty() ? std::string(paths::kFreezeNamePlaceholder) : c.name;
  if (c.mib > 0) {
    line += paths::kFreezeSizeSeparator;
    line += std::to_string(c.mib);
    line += paths::kFreezeSizeUnit;
  }
  log_line(line);
}

}  // namespace

uint64_t identity_of(int pid, int proc_fd) {
  if (pid < 2) return 0;
  struct stat st{};
  std::string rel = std::to_string(pid);
  int rc = proc_fd >= 0 ? fstatat(proc_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                        : lstat(paths::host("/proc/" + rel).c_str(), &st);
  return rc == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

bool DecisionCache::holds(int pid, uint64_t identity) const {
  for (const Slot& s : slots_[position(pid, identity)])
    if (s.pid == pid && s.identity == identity && s.expires > generation_) return true;
  return false;
}

void DecisionCache::enter(int pid, uint64_t identity, int lifetime) {
  Slot* pair = slots_[position(pid, identity)];
  Slot* victim = pair[0].expires <= pair[1].expires ? &pair[0] : &pair[1];
  for (int i = 0; i < 2; ++i)
    if (pair[i].pid == pid && pair[i].identity == identity) victim = &pair[i];
  *victim = {pid, identity, generation_ + lifetime};
}

void CandidateList::consider(int pid, const ScanPolicy& policy, int proc_fd) {
  uint64_t id = identity_of(pid, proc_fd);
  if (id == 0) return;  // gone
  if (cache_->holds(pid, id)) return;
  int oom = process_table::read_oom_score_adj(pid, proc_fd);
  if (!process_table::oom_valid(oom)) return cache_->enter(pid, id, kLifeUnreadable);
  if (oom <= 200) return cache_->enter(pid, id, kLifeRanked);
  auto hit = names_.find(id);
  std::string name;
  if (hit != names_.end()) name = hit->second;
  else if (!read_cmdline_name(pid, proc_fd, name)) return cache_->enter(pid, id, kLifeUnreadable);
  if ((policy.exclusions && policy.exclusions->matches(name)) || process_table::is_protected_name(name))
    return cache_->enter(pid, id, kLifeExcluded);
  bool secondary = name.find(':') != std::string::npos;
  if (!secondary && !(policy.deep_floor > 0 && oom >= policy.deep_floor))
    return cache_->enter(pid, id, kLifeRanked);
  names_[id] = name;
  entries_.push_back({id, pid, process_table::resident_mib_of_pid(pid, proc_fd), std::move(name)});
}

void CandidateList::scan(const ScanPolicy& policy, int proc_fd, int cycles_since_last) {
  if (!cache_) cache_ = std::make_unique<DecisionCache>();
  cache_->advance(cycles_since_last < 1 ? 1 : cycles_since_last);
  entries_.clear();
  protected_uids::refresh();
  process_table::for_each_app_uid([&](int uid) {
    if (protected_uids::is_protected_uid(uid) || Freezer::instance().is_frozen(uid)) return;
    int pids[128];
    size_t count = process_table::pids_of_uid(uid, pids, 128);
    for (size_t i = 0; i < count; ++i) consider(pids[i], policy, proc_fd);
  });
}

bool CandidateList::trim(int age) {
  if (age > 60) return true;
  if (age >= 2) names_ = {};
  if (age >= 2 && (entries_.capacity() > 32 || age > 7)) std::vector<Candidate>().swap(entries_);
  return false;
}

int kill_candidates(const std::vector<Candidate>& list, const ExclusionList* exclusions) {
  int died = 0;
  long total = 0;
  for (const Candidate& c : list) {
    if (exclusions && exclusions->matches(base_name(c.name))) continue;
    if (!kill_checked(c)) continue;
    log_kill(c);
    ++died;
    total += c.mib > 0 ? c.mib : 0;
  }
  if (total > 0)
    summary_set_int(paths::kProcessLabel, stats_add_one("process", static_cast<int>(total > 0x7fffffff ? 0x7fffffff : total)));
  return died;
}

}  // namespace tidyd::kill_mode
