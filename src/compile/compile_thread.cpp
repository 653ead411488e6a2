#include "compile/compile_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "compile/acceleration.h"
#include "compile/compile_command.h"
#include "compile/compile_guard.h"
#include "compile/compile_run.h"
#include "compile/compile_settings.h"
#include "core/command_runner.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"
#include "notify/notifier.h"
#include "notify/package_index.h"

namespace tidyd {
namespace {

constexpr int kStatPollMs = 30000;
constexpr int kSettleMs = 200;
constexpr int kSettleRounds = 10;
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

struct CompileThread {
  std::mutex mu;  // guards wake_fd's creation
  Fd wake_fd;
  std::atomic<bool> stopping{false};
  // Set at process start: the check after a restart runs at most once.
  std::atomic<bool> once_per_start{true};
  // Only the thread's body touches these.
  PackageSnapshot snapshot;
  bool have_snapshot = false;
  std::atomic<int> poll_ms{kStatPollMs};
  std::atomic<bool> no_watch{false};
  std::atomic<int> readings{0};
};

CompileThread& state() {
  static CompileThread t;
  return t;
}

int wake_fd() {
  CompileThread& t = state();
  std::lock_guard lock(t.mu);
  if (!t.wake_fd) t.wake_fd = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return t.wake_fd.get();
}

void drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) == sizeof v) {
  }
}

void post(std::string_view text) { Notifier::progress(text, text); }

// Status fields that change when the file is rewritten or replaced.
struct FileStatus {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStatus& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStatus file_status(const std::string& host) {
  struct stat st;
  FileStatus s;
  if (stat(host.c_str(), &st) != 0) return s;
  s = {true, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return s;
}

// The inotify side of the wait: a descriptor and the watch on the file (-1 while there is none).
struct ListWatch {
  Fd fd;
  int wd = -1;
  std::string host;

  void renew() {
    if (!fd) return;
    if (wd >= 0) inotify_rm_watch(fd.get(), wd);
    wd = inotify_add_watch(fd.get(), host.c_str(), kWatchMask);
  }
  // Reads the pending events; true when any arrived. A watch the kernel dropped is renewed.
  bool take_events() {
    alignas(inotify_event) char buf[4096];
    bool any = false, gone = false;
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        any = true;
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) gone = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (gone) {
      wd = -1;
      renew();
    }
    return any;
  }
};

// A writer that rewrites the file in place sends a burst of events: read it once the burst is over,
// so that a half-written list never counts as a reading. False when the thread is to stop.
bool settle(ListWatch& w, int wake) {
  for (int round = 0; round < kSettleRounds; ++round) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {w.fd.get(), POLLIN, 0}};
    int r = poll(fds, 2, kSettleMs);
    if (r > 0 && fds[0].revents) return false;
    if (r <= 0 || !w.take_events()) break;
  }
  return true;
}

void on_list_changed(CompileThread& t, const CompileSettings& s) {
  PackageSnapshot now;
  // No device is without packages: an empty reading is a file caught mid-write.
  if (!read_package_snapshot(now) || now.empty()) return;
  if (t.have_snapshot)
    compile_new_packages(compile_mode_code(s.mode), s.apps, s.accelerate, t.snapshot, now);
  t.snapshot = std::move(now);
  t.have_snapshot = true;
  t.readings.fetch_add(1);
}

void watch_package_list(CompileThread& t, const CompileSettings& s, int wake) {
  ListWatch w;
  w.host = paths::host(package_list_path());
  if (!t.no_watch.load()) w.fd = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  w.renew();
  // The first reading after start is only stored: it is what was installed before.
  if (!t.have_snapshot) t.have_snapshot = read_package_snapshot(t.snapshot) && !t.snapshot.empty();
  t.readings.fetch_add(1);
  FileStatus last = file_status(w.host);
  while (!t.stopping.load()) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {w.fd.get(), POLLIN, 0}};
    const bool watching = w.fd && w.wd >= 0;
    int r = poll(fds, watching ? 2 : 1, watching ? -1 : t.poll_ms.load());
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && fds[0].revents) return;
    bool changed = false;
    if (watching && fds[1].revents) {
      changed = w.take_events();
      if (changed && !settle(w, wake)) return;
    }
    if (!watching && w.fd) w.renew();  // the file may be back
    FileStatus now = file_status(w.host);
    if (!(now == last)) changed = true;
    last = now;
    if (changed) on_list_changed(t, s);
  }
}

// Ends the automatic compile's flags and acceleration, whatever way it is left.
struct NewPackagesCleanup {
  bool accelerated = false;
  ~NewPackagesCleanup() {
    g_compile_scan_enabled.store(false);
    g_cancel.store(false);
    if (accelerated) accelerate_end();
  }
};

}  // namespace

void compile_new_packages(int mode_code, std::string_view apps, bool accelerate, const PackageSnapshot& before,
                          const PackageSnapshot& now) {
  CompileThread& t = state();
  std::vector<std::string> fresh;
  for (const auto& [name, uid] : now)
    if (!before.count(name) && selection_keeps_uid(apps, uid) && PackageIndex::is_valid_name(name, false))
      fresh.push_back(name);
  if (fresh.empty()) return;  // a rewrite of the same names: nothing to guard
  g_cancel.store(false);
  if (mode_code == kModeUnsupported) {
    log_line("错误: 不支持的编译模式，跳过新安装应用的编译");
    return;
  }
  CompileGuard guard(&t.stopping);
  if (!guard.held()) return;
  NewPackagesCleanup cleanup;
  g_compile_scan_enabled.store(accelerate);
  for (const std::string& name : fresh) {
    if (g_cancel.load() || t.stopping.load()) break;
    if (accelerate && !cleanup.accelerated) {
      accelerate_begin();
      cleanup.accelerated = true;
    }
    const std::string starting = "正在编译 " + name;
    log_line(starting);
    post(starting);
    if (compile_package(mode_code, name, true)) {
      log_line(name + "编译完成");
      post(name + "编译完成");
    } else if (!g_cancel.load()) {
      post(name + "编译未完成");
    }
  }
}

void compile_thread_prepare() {
  state().stopping.store(false);
  drain(wake_fd());
}

void compile_thread_body() {
  CompileThread& t = state();
  const int wake = wake_fd();
  drain(wake);
  if (t.stopping.load()) return;
  const CompileSettings s = load_compile_settings();
  if (!s.reboot_check) {
    t.once_per_start.store(false);
  } else if (t.once_per_start.exchange(false)) {
    log_line("重启检查编译: 开始");
    compile_run(s, false, &t.stopping);
  }
  if (!s.auto_compile) {
    pollfd p{wake, POLLIN, 0};
    while (!t.stopping.load() && poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  watch_package_list(t, s, wake);
}

void compile_thread_wake() {
  uint64_t one = 1;
  if (write(wake_fd(), &one, sizeof one) < 0) {
    // A full counter still wakes the reader.
  }
}

void compile_thread_stop() {
  state().stopping.store(true);
  compile_thread_wake();
}

void compile_first_start() { state().once_per_start.store(false); }

void compile_thread_reset_for_test() {
  CompileThread& t = state();
  t.once_per_start.store(true);
  t.stopping.store(false);
  t.snapshot.clear();
  t.have_snapshot = false;
}

void compile_thread_set_poll_ms_for_test(int ms) { state().poll_ms.store(ms > 0 ? ms : kStatPollMs); }

void compile_thread_disable_watch_for_test(bool disable) { state().no_watch.store(disable); }

int compile_thread_readings_for_test() { return state().readings.load(); }

}  // namespace tidyd
