// Freezer figures on the real cgroup v2 freezer, in a subtree of its own and a scratch device:
//  - thaw latency: from the write of the top-app list to the moment the new foreground app's
//    process has left the frozen group, over SWITCHES switches among APPS frozen apps, against the
//    kernel's own thaw (cgroup.freeze 0 until cgroup.events says "frozen 0");
//  - one sweep that freezes 50 apps of 4 processes: CPU time of the thread that runs it, against a
//    bare loop that writes the same pids into a frozen group.
// A stand-in memory thread watches the top-app list and runs the due checks, as the daemon's does.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "memory/foreground_tracker.h"
#include "memory/freezer.h"
#include "memory/process_table.h"

using namespace tidyd;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool put(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string cgroup2_mount() {
  std::istringstream in(slurp("/proc/mounts"));
  std::string dev, dir, type, rest;
  while (in >> dev >> dir >> type && std::getline(in, rest))
    if (type == "cgroup2") return dir;
  return "";
}

struct Sandbox {
  std::string mount, path, device;
  std::vector<pid_t> children;

  ~Sandbox() {
    kill_all();
    if (!path.empty()) remove(path);
    if (!device.empty()) std::filesystem::remove_all(device);
  }
  void remove(const std::string& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_directory()) remove(e.path());
    put(dir + "/cgroup.freeze", "0\n");
    std::istringstream procs(slurp(dir + "/cgroup.procs"));
    for (std::string pid; procs >> pid;) put(mount + "/cgroup.procs", pid + "\n");
    for (int i = 0; i < 200 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) usleep(5000);
  }
  void kill_all() {
    for (pid_t p : children) kill(p, SIGKILL);
    for (pid_t p : children) waitpid(p, nullptr, 0);
    children.clear();
  }
  std::string uid_dir(int uid) const { return path + "/apps/uid_" + std::to_string(uid); }

  // A process of `uid` at oom_score_adj `oom`, in uid_<uid>/pid_<pid>.
  pid_t start(int uid, int oom) {
    pid_t pid = fork();
    if (pid == 0) {
      put("/proc/self/oom_score_adj", std::to_string(oom) + "\n");
      if (setresgid(uid, uid, uid) || setresuid(uid, uid, uid)) _exit(1);
      std::string name = "bench.app" + std::to_string(uid);
      execl("/bin/sleep", name.c_str(), "100000", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
    std::string dir = uid_dir(uid);
    mkdir(dir.c_str(), 0755);
    dir += "/pid_" + std::to_string(pid);
    mkdir(dir.c_str(), 0755);
    put(dir + "/cgroup.procs", std::to_string(pid) + "\n");
    return pid;
  }
};

bool in_freezer(pid_t pid) { return process_table::has_freezer_marker(pid); }

void set_oom(pid_t pid, int oom) { put("/proc/" + std::to_string(pid) + "/oom_score_adj", std::to_string(oom) + "\n"); }

bool wait_for(auto cond, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return cond();
}

// The part of the memory thread the freezer needs: the top-app watch, the wake descriptor and the
// due checks.
class MemoryThread {
 public:
  MemoryThread() {
    ep_.reset(epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    watch_ = foreground::watch_top_app(ep_.get());
    thread_ = std::thread([this] { run(); });
  }
  ~MemoryThread() {
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_.get(), &one, sizeof one);
    thread_.join();
    foreground::unwatch_top_app();
  }
  bool ok() const { return watch_ >= 0; }

 private:
  void run() {
    int proc = process_table::proc_dir();
    while (!stop_) {
      epoll_event ev;
      int n = epoll_wait(ep_.get(), &ev, 1, static_cast<int>(Freezer::instance().ms_until_next_check()));
      if (n == 0) Freezer::instance().run_due_checks();
      if (n != 1) continue;
      if (ev.data.fd == watch_) {
        foreground::drain_top_app_watch();
        foreground::on_top_app_changed(proc);
      } else {
        uint64_t v;
        (void)!read(wake_.get(), &v, sizeof v);
        if (!stop_) Freezer::instance().run_pending_check(proc);
      }
    }
  }
  Fd ep_, wake_;
  int watch_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int thaw_bench(Sandbox& box, int apps, int switches) {
  std::vector<pid_t> pids;
  for (int i = 0; i < apps; ++i) pids.push_back(box.start(11000 + i, 900));
  usleep(50000);
  g_freeze_mode.store(true);
  Freezer& fz = Freezer::instance();
  if (fz.sweep(process_table::proc_dir()) != apps) {
    fprintf(stderr, "memory_thaw: the sweep did not freeze the %d apps\n", apps);
    return 1;
  }
  std::string top = paths::host(paths::kTopAppProcs);
  std::vector<double> ours;
  {
    MemoryThread memory;
    if (!memory.ok()) {
      fprintf(stderr, "memory_thaw: no top-app watch\n");
      return 1;
    }
    int prev = -1;
    for (int s = 0; s < switches; ++s) {
      int next = (s * 7 + 3) % apps;
      if (next == prev) next = (next + 1) % apps;
      if (!wait_for([&] { return in_freezer(pids[next]); }, 3000)) {
        fprintf(stderr, "memory_thaw: app %d was not frozen again\n", next);
        return 1;
      }
      set_oom(pids[next], 0);  // the system raises the app it brings up
      if (prev >= 0) set_oom(pids[prev], 900);
      long long t0 = mono_ns();
      put(top, std::to_string(pids[next]) + "\n");
      while (in_freezer(pids[next])) {
        if (mono_ns() - t0 > 2000000000LL) {
          fprintf(stderr, "memory_thaw: app %d was not thawed\n", next);
          return 1;
        }
      }
      ours.push_back((mono_ns() - t0) / 1e6);
      // The app left behind freezes again on its re-check 200 ms later; waiting for it keeps
      // every switch among frozen apps (and the re-check queue from overflowing).
      if (prev >= 0 && !wait_for([&] { return in_freezer(pids[prev]); }, 3000)) {
        fprintf(stderr, "memory_thaw: app %d was not frozen again\n", prev);
        return 1;
      }
      prev = next;
    }
  }
  fz.thaw_all();

  // The kernel's own thaw of one app group.
  std::string group = box.uid_dir(11000);
  std::vector<double> kernel;
  for (int s = 0; s < switches; ++s) {
    put(group + "/cgroup.freeze", "1\n");
    wait_for([&] { return slurp(group + "/cgroup.events").find("frozen 1") != std::string::npos; }, 2000);
    long long t0 = mono_ns();
    put(group + "/cgroup.freeze", "0\n");
    while (slurp(group + "/cgroup.events").find("frozen 0") == std::string::npos) {
    }
    kernel.push_back((mono_ns() - t0) / 1e6);
  }
  box.kill_all();
  for (int i = 0; i < apps; ++i) box.remove(box.uid_dir(11000 + i));
  double p50 = pct(ours, 0.5), p99 = pct(ours, 0.99);
  printf("thaw latency, %d switches among %d frozen apps: p50 %.3f ms p99 %.3f ms vs kernel cgroup.freeze p50 %.3f ms p99 %.3f ms  ratio p99 %.1f (limit p99 10 ms) %s\n",
         switches, apps, p50, p99, pct(kernel, 0.5), pct(kernel, 0.99),
         pct(kernel, 0.99) > 0 ? p99 / pct(kernel, 0.99) : 0.0, p99 <= 10 ? "ok" : "OVER");
  return 0;
}

int sweep_bench(Sandbox& box) {
  const int apps = 50, per_app = 4;
  std::vector<pid_t> pids;
  for (int a = 0; a < apps; ++a)
    for (int p = 0; p < per_app; ++p) pids.push_back(box.start(12000 + a, 900 + p));
  usleep(100000);
  g_foreground_uid.store(0);
  put(paths::host(paths::kTopAppProcs), "");
  Freezer& fz = Freezer::instance();
  double c0 = thread_cpu_ms();
  long long w0 = mono_ns();
  int frozen = fz.sweep(process_table::proc_dir());
  double cpu = thread_cpu_ms() - c0, wall = (mono_ns() - w0) / 1e6;
  fz.thaw_all();
  if (frozen != apps) {
    fprintf(stderr, "memory_thaw: the sweep froze %d of %d apps\n", frozen, apps);
    return 1;
  }
  // The least any freezer does: each pid written once into a frozen group.
  std::string bare = box.path + "/bare";
  mkdir(bare.c_str(), 0755);
  put(bare + "/cgroup.freeze", "1\n");
  double b0 = thread_cpu_ms();
  Fd procs(::open((bare + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  for (pid_t p : pids) process_table::write_pid(procs.get(), p);
  double bare_cpu = thread_cpu_ms() - b0;
  for (pid_t p : pids) process_table::move_pid_to_uid_cgroup(p, 0);
  printf("sweep freezing %d apps x %d processes: %.2f ms CPU (%.2f ms wall) vs bare pid writes %.2f ms CPU  ratio %.1f (limit 50 ms CPU) %s\n",
         apps, per_app, cpu, wall, bare_cpu, bare_cpu > 0 ? cpu / bare_cpu : 0.0, cpu <= 50 ? "ok" : "OVER");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int switches = argc > 1 ? atoi(argv[1]) : 200;
  if (getuid() != 0) {
    printf("memory_thaw: skipped (needs root for cgroups and app uids)\n");
    return 0;
  }
  Sandbox box;
  box.mount = cgroup2_mount();
  if (box.mount.empty()) {
    printf("memory_thaw: skipped (no cgroup2 mount)\n");
    return 0;
  }
  box.path = box.mount + "/tidyd-bench-" + std::to_string(getpid());
  if (mkdir(box.path.c_str(), 0755) != 0 || access((box.path + "/cgroup.freeze").c_str(), F_OK) != 0) {
    printf("memory_thaw: skipped (no cgroup v2 freezer under %s)\n", box.mount.c_str());
    return 0;
  }
  mkdir((box.path + "/apps").c_str(), 0755);
  char tmpl[] = "/tmp/tidyd-bench-memory.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  box.device = tmpl;
  std::filesystem::create_directories(box.device + "/dev/cpuset/top-app");
  std::filesystem::create_directories(box.device + "/sys/fs");
  put(box.device + "/dev/cpuset/top-app/cgroup.procs", "");
  std::ofstream(box.device + "/dev/cpuset/top-app/cgroup.procs").close();
  symlink("/proc", (box.device + "/proc").c_str());
  symlink(box.path.c_str(), (box.device + "/sys/fs/cgroup").c_str());
  setenv("TIDYD_ROOT", box.device.c_str(), 1);
  paths::reload_from_env();

  int rc = thaw_bench(box, 10, switches);
  if (rc == 0) rc = sweep_bench(box);
  g_freeze_mode.store(false);
  return rc;
}
