// Kill-mode and warm-up figures on the real kernel. Kill: 50 secondary app processes (names with
// ':' at oom_score_adj 900) in a cgroup subtree of the driver's own, killed by the candidate scan
// and the identity-checked pidfd kill, against `pkill -9 -f` of the same names; the time runs until
// every process is reaped. Warm-up: one app process mapping 8 libraries of 4 MiB, warmed by
// process_madvise, against `cat` of the same files (the read a shell warm-up would do).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.h"
#include "memory/kill_mode.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"
#include "memory/warmup_ranges.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string cgroup2() {
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, rest;
  while (in >> dev >> dir >> type && std::getline(in, rest))
    if (type == "cgroup2") return dir;
  return "";
}

bool put(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An app process running /bin/sleep under `uid` with the given name, in apps/uid_U/pid_P.
int spawn(const std::string& apps, int uid, const std::string& name) {
  int pid = fork();
  if (pid == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    execl("/bin/sleep", name.c_str(), "100000", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string dir = apps + "/uid_" + std::to_string(uid) + "/pid_" + std::to_string(pid);
  mkdir((apps + "/uid_" + std::to_string(uid)).c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  put(dir + "/cgroup.procs", std::to_string(pid) + "\n");
  put("/proc/" + std::to_string(pid) + "/oom_score_adj", "900\n");
  for (int i = 0; i < 2000 && slurp("/proc/" + std::to_string(pid) + "/cmdline").rfind(name, 0) != 0; ++i) usleep(1000);
  return pid;
}

std::vector<int> spawn_all(const std::string& apps, int n) {
  std::vector<int> pids;
  for (int i = 0; i < n; ++i) pids.push_back(spawn(apps, 10300 + i % 10, "com.bench.app" + std::to_string(i) + ":push"));
  return pids;
}

void reap(const std::vector<int>& pids) {
  for (int p : pids) waitpid(p, nullptr, 0);
}

void remove_groups(const std::string& dir, const std::string& mount) {
  std::string list = slurp(dir + "/cgroup.procs");
  std::istringstream in(list);
  for (std::string p; in >> p;) put(mount + "/cgroup.procs", p + "\n");
  std::string cmd = "find '" + dir + "' -depth -type d -exec rmdir {} + 2>/dev/null";
  if (system(cmd.c_str()) != 0) {
  }
}

void kill_figures(const std::string& apps, int n) {
  std::vector<int> pids = spawn_all(apps, n);
  auto t0 = Clock::now();
  tidyd::kill_mode::CandidateList list;
  list.scan({nullptr, 0}, tidyd::process_table::proc_dir(), 1);
  int died = tidyd::kill_mode::kill_candidates(list.entries(), nullptr);
  reap(pids);
  double ours = ms_since(t0);
  pids = spawn_all(apps, n);
  t0 = Clock::now();
  if (system("pkill -9 -f '^com\\.bench\\.app[0-9]+:push'") != 0) fprintf(stderr, "pkill failed\n");
  reap(pids);
  double peer = ms_since(t0);
  printf("memory kill: %d secondary processes, tidyd %.1f ms (%d killed), pkill -9 %.1f ms, ratio %.2f\n", n, ours,
         died, peer, ours / peer);
}

void warmup_figures(const std::string& dir) {
  std::vector<std::string> files;
  std::string block(4 << 20, 'x');
  mkdir((dir + "/app").c_str(), 0755);
  mkdir((dir + "/app/lib").c_str(), 0755);
  for (int i = 0; i < 8; ++i) {
    files.push_back(dir + "/app/lib/lib" + std::to_string(i) + ".so");
    std::ofstream(files.back()) << block;
  }
  int pid = fork();
  if (pid == 0) {
    for (const std::string& f : files) {
      int fd = open(f.c_str(), O_RDONLY);
      if (fd < 0 || mmap(nullptr, block.size(), PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) _exit(1);
    }
    if (setresgid(10400, 10400, 10400) != 0 || setresuid(10400, 10400, 10400) != 0) _exit(1);
    prctl(PR_SET_DUMPABLE, 1);
    for (;;) pause();
  }
  usleep(200000);
  tidyd::WarmUpResult r;
  auto t0 = Clock::now();
  bool ok = tidyd::warm_up_process(pid, 10400, r);
  double ours = ms_since(t0);
  std::string cmd = "cat";
  for (const std::string& f : files) cmd += " '" + f + "'";
  cmd += " >/dev/null";
  t0 = Clock::now();
  if (system(cmd.c_str()) != 0) fprintf(stderr, "cat failed\n");
  double peer = ms_since(t0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  printf("memory warm-up: %d ranges, %llu MiB, %s, tidyd %.2f ms, cat %.2f ms, ratio %.2f\n", r.ranges,
         static_cast<unsigned long long>(r.total_bytes >> 20), ok ? (r.madvised ? "process_madvise" : "readahead") : "failed",
         ours, peer, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 50;
  std::string mount = cgroup2();
  if (geteuid() != 0 || mount.empty()) {
    printf("memory kill: skipped (needs root and a cgroup2 mount)\n");
    return 0;
  }
  char tmpl[] = "/tmp/tidyd-bench-kill.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dev = tmpl, sandbox = mount + "/tidyd-bench-kill-" + std::to_string(getpid());
  chmod(dev.c_str(), 0755);
  mkdir(sandbox.c_str(), 0755);
  mkdir((sandbox + "/apps").c_str(), 0755);
  for (const char* d : {"/sys", "/sys/fs", "/data", "/data/adb", "/data/adb/tidyd", "/dev", "/dev/cpuset", "/dev/cpuset/top-app"})
    mkdir((dev + d).c_str(), 0755);
  std::ofstream(dev + "/dev/cpuset/top-app/cgroup.procs");
  if (symlink("/proc", (dev + "/proc").c_str()) != 0 || symlink(sandbox.c_str(), (dev + "/sys/fs/cgroup").c_str()) != 0)
    return 1;
  setenv("TIDYD_ROOT", dev.c_str(), 1);
  tidyd::paths::reload_from_env();
  kill_figures(sandbox + "/apps", n);
  warmup_figures(dev);
  remove_groups(sandbox, mount);
  std::string rm = "rm -rf '" + dev + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
