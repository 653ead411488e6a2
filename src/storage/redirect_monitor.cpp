#include "storage/redirect_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "notify/notifier.h"
#include "storage/recycle_fs.h"
#include "storage/redirect_rules.h"

namespace tidyd {
namespace {

// IN_MODIFY beside the close and create events: a file still being written keeps its due time
// moving, so a slow writer's file is not taken away half written.
constexpr uint32_t kSourceMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kWaitMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr long long kSettleNs = 1000000000LL;
constexpr int kRetrySeconds = 5;
constexpr int kSetupWorkers = 8;
constexpr size_t kEventBatch = 16384;

enum Tag : uint64_t { kTagStop = 1, kTagSource, kTagWait, kTagRetry };

std::atomic<bool> g_running{false};
std::mutex g_stop_mu;
int g_stop_fd = -1;  // created once, kept for the process life

int stop_fd() {
  std::lock_guard lk(g_stop_mu);
  return g_stop_fd;
}

void drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) == sizeof v) {
  }
}

bool is_dir(std::string_view device_path) {
  struct stat st;
  return lstat(paths::host(device_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view parent_of(std::string_view p) {
  size_t s = p.rfind('/');
  return s == 0 || s == std::string_view::npos ? std::string_view("/") : p.substr(0, s);
}

// A source exists as a directory, or its parent does and the source can be made there.
bool make_usable(const std::string& dir) {
  if (is_dir(dir)) return true;
  if (!is_dir(parent_of(dir))) return false;
  return mkdir(paths::host(dir).c_str(), 0755) == 0 || (errno == EEXIST && is_dir(dir));
}

void detach(const std::string& device_path) {
  std::string h = paths::host(device_path);
  while (umount2(h.c_str(), MNT_DETACH) != 0 && errno == EINTR) {
  }
}

std::string candidate(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  return std::string(name.substr(0, dot)) + "_" + std::to_string(n) + std::string(name.substr(dot));
}

class Monitor {
 public:
  explicit Monitor(RedirectRules r) : rules_(std::move(r)) {}
  ~Monitor() {
    for (const std::string& s : binds_) detach(s);
  }

  bool setup(int stop);
  void serve(int stop);

 private:
  struct Source {
    size_t rule;
    std::string dir;
    int wd = -1;
  };
  struct WaitWatch {
    std::vector<std::string> names;  // lower-cased
  };

  void apply_mounts();
  void apply_watches(bool first);
  void wait_for_missing();
  void scan(const std::vector<size_t>& which);
  void defer_all();
  void source_events();
  void wait_events();
  void retry_expired();
  void move_due();
  int timeout_ms() const;
  void set_retry(bool on);
  bool forget_wd(int wd, bool remove_watch);

  RedirectRules rules_;
  std::vector<Source> sources_;
  std::unordered_map<int, std::vector<size_t>> by_wd_;
  std::unordered_map<int, WaitWatch> waits_;
  std::map<std::pair<size_t, std::string>, long long> pending_;
  std::vector<std::string> binds_;
  Fd epoll_, ino_, wait_ino_, retry_;
};

bool Monitor::setup(int stop) {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  auto add = [&](int fd, Tag tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(stop, kTagStop)) return false;
  ino_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (ino_ && !add(ino_.get(), kTagSource)) ino_.reset();
  wait_ino_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (wait_ino_ && !add(wait_ino_.get(), kTagWait)) wait_ino_.reset();
  for (size_t r = 0; r < rules_.rules.size(); ++r)
    if (!rules_.rules[r].mount)
      for (const std::string& s : rules_.rules[r].sources) sources_.push_back({r, s});
  return true;
}

void Monitor::apply_mounts() {
  for (const std::string& s : binds_) detach(s);
  binds_.clear();
  for (RedirectRule& rule : rules_.rules) {
    if (!rule.mount) continue;
    if (!recycle::make_dirs_open(rule.target, 0755)) {
      log_line("重定向⚠️无法创建目标目录: " + rule.target);
      continue;
    }
    rule.target_ready = true;
    std::string target = paths::host(rule.target);
    for (const std::string& src : rule.sources) {
      if (!make_usable(src)) continue;
      // A bind left over from an earlier run would stack under the new one.
      detach(src);
      std::string host_src = paths::host(src);
      if (mount(target.c_str(), host_src.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        detach(src);
        if (mount(target.c_str(), host_src.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          log_fmt("重定向⚠️挂载失败: %s → %s (%s)", rule.target.c_str(), src.c_str(), strerror(errno));
          continue;
        }
      }
      binds_.push_back(src);
      break;
    }
  }
}

// Watches every move-rule source that is not watched yet and moves what it already holds; then
// waits for the sources that are still missing.
void Monitor::apply_watches(bool first) {
  std::vector<size_t> fresh;
  for (size_t i = 0; i < sources_.size(); ++i) {
    Source& s = sources_[i];
    if (s.wd >= 0 || !ino_) continue;
    if (!make_usable(s.dir)) continue;
    int wd = inotify_add_watch(ino_.get(), paths::host(s.dir).c_str(), kSourceMask);
    if (wd < 0) continue;
    s.wd = wd;
    by_wd_[wd].push_back(i);
    fresh.push_back(i);
  }
  scan(fresh);
  if (first) {
    size_t watched = static_cast<size_t>(std::count_if(sources_.begin(), sources_.end(),
                                                       [](const Source& s) { return s.wd >= 0; }));
    if (watched > 0) {
      std::string text = "重定向✅" + std::to_string(rules_.rules.size()) + "规则，监控" + std::to_string(watched) + "目录";
      log_line(text);
      Notifier::notify_async("重定向", text);
    }
  }
  wait_for_missing();
}

void Monitor::wait_for_missing() {
  for (auto& [wd, w] : waits_) inotify_rm_watch(wait_ino_.get(), wd);
  waits_.clear();
  bool retry = false;
  for (const Source& s : sources_) {
    if (s.wd >= 0) continue;
    if (!ino_) {
      retry = true;
      continue;
    }
    // Nearest existing ancestor, and the first missing name below it.
    std::string_view dir = s.dir, name;
    while (dir != "/" && !is_dir(dir)) {
      std::string_view up = parent_of(dir);
      name = dir.substr(up.size() == 1 ? 1 : up.size() + 1);
      dir = up;
    }
    if (name.empty() || !wait_ino_) {  // exists but could not be watched: only retrying helps
      retry = true;
      continue;
    }
    int wd = inotify_add_watch(wait_ino_.get(), paths::host(dir).c_str(), kWaitMask);
    if (wd < 0) {
      retry = true;
      continue;
    }
    std::string lower(name);
    for (char& c : lower) c = ascii_lower(c);
    std::vector<std::string>& names = waits_[wd].names;
    if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(std::move(lower));
  }
  set_retry(retry);
}

void Monitor::set_retry(bool on) {
  if (!on) {
    retry_.reset();
    return;
  }
  if (retry_) return;
  retry_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!retry_) return;
  itimerspec its{};
  its.it_value.tv_sec = its.it_interval.tv_sec = kRetrySeconds;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTagRetry;
  if (timerfd_settime(retry_.get(), 0, &its, nullptr) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, retry_.get(), &ev) != 0)
    retry_.reset();
}

// Moves what the given sources hold now, over up to eight workers.
void Monitor::scan(const std::vector<size_t>& which) {
  if (which.empty()) return;
  int shares = static_cast<int>(std::min<size_t>(which.size(), kSetupWorkers));
  parallel_for(shares, [&](int share) {
    for (size_t k = static_cast<size_t>(share); k < which.size(); k += static_cast<size_t>(shares)) {
      const Source& s = sources_[which[k]];
      const RedirectRule& rule = rules_.rules[s.rule];
      Fd dir(open_dir_at(AT_FDCWD, paths::host(s.dir).c_str(), true));
      if (!dir) continue;
      std::vector<std::string> names;
      DirReader reader(dir.get());
      DirEntry e;
      while (reader.next(e)) {
        std::string_view name(e.name, e.length);
        if (e.type != DT_DIR && redirect_name_matches(rule, name)) names.emplace_back(name);
      }
      for (const std::string& n : names)
        if (!pending_.count({which[k], n})) redirect_move_entry(s.dir, n, rule.target);
    }
  });
}

// After lost events (a full queue, or no inotify at all) every matching entry of the watched
// sources is given the settle time again: some may still be being written.
void Monitor::defer_all() {
  const long long due = mono_ns() + kSettleNs;
  for (size_t i = 0; i < sources_.size(); ++i) {
    const Source& s = sources_[i];
    if (s.wd < 0 && ino_) continue;
    const RedirectRule& rule = rules_.rules[s.rule];
    Fd dir(open_dir_at(AT_FDCWD, paths::host(s.dir).c_str(), true));
    if (!dir) continue;
    DirReader reader(dir.get());
    DirEntry e;
    while (reader.next(e)) {
      std::string_view name(e.name, e.length);
      if (e.type != DT_DIR && redirect_name_matches(rule, name)) pending_[{i, std::string(name)}] = due;
    }
  }
}

bool Monitor::forget_wd(int wd, bool remove_watch) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return false;
  for (size_t i : it->second) {
    sources_[i].wd = -1;
    for (auto p = pending_.lower_bound({i, std::string()}); p != pending_.end() && p->first.first == i;)
      p = pending_.erase(p);
  }
  by_wd_.erase(it);
  if (remove_watch) inotify_rm_watch(ino_.get(), wd);
  return true;
}

template <class F>
void for_each_event(int fd, F&& fn) {
  alignas(inotify_event) char buf[kEventBatch];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      fn(*ev, ev->len ? std::string_view(ev->name) : std::string_view());
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

void Monitor::source_events() {
  bool overflow = false, gone = false;
  const long long due = mono_ns() + kSettleNs;
  for_each_event(ino_.get(), [&](const inotify_event& ev, std::string_view name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
      if (forget_wd(ev.wd, !(ev.mask & IN_IGNORED))) gone = true;
      return;
    }
    if (name.empty() || (ev.mask & IN_ISDIR)) return;
    if (!(ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY))) return;
    auto it = by_wd_.find(ev.wd);
    if (it == by_wd_.end()) return;
    for (size_t i : it->second)
      if (redirect_name_matches(rules_.rules[sources_[i].rule], name)) pending_[{i, std::string(name)}] = due;
  });
  if (gone) apply_watches(false);
  if (overflow) defer_all();
}

void Monitor::wait_events() {
  bool again = false;
  for_each_event(wait_ino_.get(), [&](const inotify_event& ev, std::string_view name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      again = true;
      return;
    }
    auto it = waits_.find(ev.wd);
    if (it == waits_.end()) return;
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      again = true;
      return;
    }
    if (!(ev.mask & (IN_CREATE | IN_MOVED_TO)) || name.empty()) return;
    for (const std::string& awaited : it->second.names)
      if (iequals(awaited, name)) again = true;
  });
  if (again) apply_watches(false);
}

void Monitor::retry_expired() {
  drain(retry_.get());
  apply_watches(false);
  if (!ino_) defer_all();
}

void Monitor::move_due() {
  const long long now = mono_ns();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    const Source& s = sources_[it->first.first];
    redirect_move_entry(s.dir, it->first.second, rules_.rules[s.rule].target);
    it = pending_.erase(it);
  }
}

int Monitor::timeout_ms() const {
  if (pending_.empty()) return -1;
  long long earliest = pending_.begin()->second;
  for (const auto& [key, due] : pending_) earliest = std::min(earliest, due);
  long long left = earliest - mono_ns();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

void Monitor::serve(int stop) {
  for (const std::string& r : rules_.refused) log_line("重定向⚠️已拒绝规则: " + r);
  apply_mounts();
  apply_watches(true);
  while (g_running.load()) {
    move_due();
    epoll_event evs[4];
    int n = epoll_wait(epoll_.get(), evs, 4, timeout_ms());
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      switch (evs[i].data.u64) {
        case kTagStop:
          drain(stop);
          return;
        case kTagSource:
          source_events();
          break;
        case kTagWait:
          wait_events();
          break;
        case kTagRetry:
          if (retry_) retry_expired();
          break;
      }
    }
  }
}

// Without rules (or without an epoll set) the body only waits to be stopped.
void wait_for_stop(int stop) {
  pollfd p{stop, POLLIN, 0};
  while (g_running.load()) {
    int n = poll(&p, 1, -1);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;
  }
  drain(stop);
}

}  // namespace

bool redirect_move_entry(std::string_view dir, std::string_view name, std::string_view target) {
  Fd src = recycle::open_dir_path(dir);
  if (!src) return false;
  struct stat st;
  std::string n(name);
  if (fstatat(src.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
  Fd dst = recycle::make_dirs_open(target, 0755);
  if (!dst) {
    log_line("重定向⚠️无法创建目标目录: " + std::string(target));
    return false;
  }
  for (int k = 0; k < 10000; ++k) {
    std::string to = candidate(name, k);
    switch (recycle::move_entry(src.get(), n.c_str(), dst.get(), to.c_str())) {
      case recycle::MoveResult::Moved:
        return true;
      case recycle::MoveResult::Exists:
        continue;
      default: {
        int e = errno ? errno : EIO;
        if (fstatat(src.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          log_fmt("重定向⚠️移动失败: %.*s/%s → %.*s (%s)", static_cast<int>(dir.size()), dir.data(), n.c_str(),
                  static_cast<int>(target.size()), target.data(), strerror(e));
        return false;
      }
    }
  }
  return false;
}

void prepare_redirect_monitor() {
  g_running.store(true);
  std::lock_guard lk(g_stop_mu);
  if (g_stop_fd < 0) g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  else drain(g_stop_fd);  // a wake that found no body must not end the next one at once
}

void reload_redirect_monitor() {
  if (int fd = stop_fd(); fd >= 0) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
}

void wake_redirect_monitor() {
  g_running.store(false);
  reload_redirect_monitor();
}

void run_redirect_monitor() {
  int stop = stop_fd();
  if (stop < 0) return;
  RedirectRules rules = read_redirect_rules();
  if (rules.rules.empty()) {
    for (const std::string& r : rules.refused) log_line("重定向⚠️已拒绝规则: " + r);
    wait_for_stop(stop);
    return;
  }
  Monitor m(std::move(rules));
  if (!m.setup(stop)) {
    wait_for_stop(stop);
    return;
  }
  m.serve(stop);
}

}  // namespace tidyd
