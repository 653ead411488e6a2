#include "notify/companion_app.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "notify/dir_watch.h"
#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd::companion {

std::atomic<bool> g_reachable{false};
std::atomic<bool> g_started{false};

namespace {

constexpr long long kRestartAfterS = 4;
constexpr int kProcessCheckMs = 100;

std::atomic<bool> g_installed{false};
std::mutex g_grant_mutex;
bool g_granted = false;
// One start at a time: concurrent notifications would otherwise each start the app.
std::mutex g_start_mutex;
std::atomic<long long> g_last_start_s{0};

const std::string kApp{paths::kCompanionPackage};

long long mono_s() { return mono_ns() / 1000000000; }

void run_cmd(Argv argv) { run_quiet(paths::kCmd, argv); }

// The command that lets a force-stopped app receive broadcasts again; part of the grants and
// repeated before every start.
void unstop() { run_cmd({"cmd", "package", "unstop", "--user", "0", kApp}); }

struct StartMethod {
  Argv argv;
  int ready_ms;
};

// New task, no history, not in recents, no animation: the wake activity leaves no trace.
constexpr std::string_view kWakeFlags = "0x50810000";

StartMethod start_method(int i) {
  switch (i) {
    case 0:
      return {{"am", "start", "--user", "0", "--activity-no-animation", "-f", std::string(kWakeFlags), "-n",
               std::string(paths::kCompanionWakeActivity)},
              400};
    case 1:
      return {{"am", "start-foreground-service", "--user", "0", "-f", std::string(paths::kServiceStartFlags), "-n",
               std::string(paths::kCompanionService)},
              400};
    default:
      return {{"monkey", "-p", kApp, "-c", "android.intent.category.LAUNCHER", "1"}, 2500};
  }
}

std::string_view start_program(int i) { return i < 2 ? paths::kAm : paths::kMonkey; }

bool dir_mtime(const std::string& host, timespec& out) {
  struct stat st;
  if (stat(host.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}

// Ready once the app's process runs or it writes into its shared directory.
bool wait_ready(DirWatch& watch, const std::string& shared_host, timespec baseline, int ms) {
  const long long deadline = mono_ns() + static_cast<long long>(ms) * 1000000;
  long long next_process_check = 0;
  while (true) {
    if (mono_ns() >= next_process_check) {
      if (process_running()) return true;
      next_process_check = mono_ns() + kProcessCheckMs * 1000000LL;
    }
    switch (watch.wait(deadline, kProcessCheckMs)) {
      case DirWatch::Wake::Event:
        return true;
      case DirWatch::Wake::Timeout:
        return false;
      case DirWatch::Wake::Tick:
        if (!watch.watching()) {
          timespec now{};
          if (dir_mtime(shared_host, now) &&
              (now.tv_sec != baseline.tv_sec || now.tv_nsec != baseline.tv_nsec))
            return true;
        }
        break;
    }
  }
}

bool start_and_wait(int method) {
  const std::string shared_host = paths::host(paths::kCompanionSharedDir);
  DirWatch watch(paths::kCompanionSharedDir, IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  timespec baseline{};
  dir_mtime(shared_host, baseline);
  StartMethod m = start_method(method);
  BackgroundChild child;
  const long long started = mono_ns();
  spawn_background(start_program(method), m.argv, child);
  bool ready = wait_ready(watch, shared_host, baseline, m.ready_ms);
  // The start command itself gets what is left of its window, then it is cut off.
  long long left_ms = m.ready_ms - (mono_ns() - started) / 1000000;
  finish_background(child, static_cast<int>(left_ms > 50 ? left_ms : 50));
  return ready;
}

}  // namespace

bool installed() {
  if (g_installed.load()) return true;
  if (access(paths::host(paths::kCompanionInstalledPath).c_str(), F_OK) != 0) return false;
  g_installed.store(true);
  return true;
}

void grant_once() {
  std::lock_guard<std::mutex> lock(g_grant_mutex);
  if (g_granted) return;
  g_granted = true;
  run_cmd({"cmd", "package", "grant", "--user", "0", kApp, "android.permission.POST_NOTIFICATIONS"});
  unstop();
  run_cmd({"cmd", "appops", "set", "--user", "0", kApp, "RUN_ANY_IN_BACKGROUND", "allow"});
  run_cmd({"cmd", "appops", "set", "--user", "0", kApp, "POST_NOTIFICATION", "allow"});
  run_cmd({"cmd", "appops", "set", "--user", "0", kApp, "10008", "allow"});
}

bool ensure_running() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  const long long now = mono_s();
  if (g_started.load() && now - g_last_start_s.load() <= kRestartAfterS && process_running()) return false;
  unstop();
  unlink(paths::host(paths::kCompanionMarker).c_str());
  for (int method = 0; method < 3; ++method)
    if (start_and_wait(method)) break;
  g_last_start_s.store(mono_s());
  g_started.store(true);
  return true;
}

bool process_running() {
  Fd proc(open_dir_at(AT_FDCWD, paths::host("/proc").c_str(), false));
  if (!proc) return false;
  DirReader reader(proc.get());
  DirEntry e;
  while (reader.next(e)) {
    if (e.name[0] < '1' || e.name[0] > '9') continue;
    const std::string path = std::string(e.name, e.length) + "/cmdline";
    Fd fd(openat(proc.get(), path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char buf[256];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (kApp == buf) return true;
  }
  return false;
}

void reset_for_test() {
  std::lock_guard<std::mutex> lock(g_grant_mutex);
  g_granted = false;
  g_installed.store(false);
  g_started.store(false);
  g_reachable.store(false);
  g_last_start_s.store(0);
}

}  // namespace tidyd::companion
