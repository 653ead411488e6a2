#include "core/command_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

extern char** environ;

namespace tidyd {

std::atomic<int> g_current_child{0};
std::atomic<bool> g_cancel{false};
std::atomic<bool> g_compile_scan_enabled{false};
std::atomic<void (*)()> g_compile_scan_hook{nullptr};

namespace {

constexpr size_t kExecPathMax = 4096;
constexpr size_t kOutputPiece = 4096;  // timed and supervised output
constexpr size_t kCaptureChunk = 16384;
constexpr size_t kDrainPiece = 256;
constexpr int kNoPidfdPollMs = 150;
constexpr int kAfterExitPollMs = 50;
constexpr int kScanPollMs = 150;
constexpr int kKillWaitMs = 160;
constexpr int kKillWaitStepMs = 10;
constexpr int kSupervisedLimitSeconds = 300;

std::atomic<int> g_supervised_limit{kSupervisedLimitSeconds};
std::atomic<bool> g_use_pidfd{true};
// Orders the registration of the supervised child against the stop request, so that the stop
// request never signals a pid that has already been reaped (and may have been reused).
std::mutex g_child_mu;

char* const kFixedEnv[] = {
    const_cast<char*>(paths::kChildPath.data()),
    const_cast<char*>(paths::kChildAndroidData.data()),
    const_cast<char*>(paths::kChildAndroidRoot.data()),
    nullptr,
};

// Everything the child needs, prepared before fork: the child only makes system calls.
struct ChildPlan {
  const Argv* argv = nullptr;
  std::string argv0;                 // the program, when the caller gave no argv[0]
  std::vector<std::string> targets;  // host paths tried in order by execve
  bool fixed_env = false;
  int in = -1, out = -1, err = -1;  // -1: inherited
  int close_first = -1;
  bool own_group = false;
  std::string ns_path;  // non-empty: enter this mount namespace (init's)
  int uid = -1;
};

// The host paths to execute: the program itself when it is a path (or no search is asked),
// otherwise the name in every directory of the search path, each mapped to the device.
std::vector<std::string> exec_targets(std::string_view program, bool search, std::string_view path_env) {
  if (!search || program.find('/') != std::string_view::npos) return {paths::host(program)};
  std::string dirs = paths::host_search_path(path_env.empty() ? paths::kDefaultSearchPath : path_env);
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    if (dir.size() + 1 + program.size() < kExecPathMax) out.push_back(dir + "/" + std::string(program));
    start = colon + 1;
  }
  return out;
}

ChildPlan make_plan(std::string_view program, const Argv& argv, bool search, bool fixed_env) {
  ChildPlan p;
  p.fixed_env = fixed_env;
  constexpr std::string_view kPathEntry = "PATH=";
  const char* own = std::getenv("PATH");
  std::string_view path_env = fixed_env ? paths::kChildPath.substr(kPathEntry.size()) : own ? own : "";
  p.targets = exec_targets(program, search, path_env);
  p.argv = &argv;
  p.argv0 = std::string(program);
  return p;
}

bool redirect(int src, int target) {
  if (src == target) return fcntl(target, F_SETFD, 0) == 0;  // already there: keep it over exec
  while (dup3(src, target, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The daemon's blocked and ignored signals are its own business, not the program's. (Caught
// ones go back to default at execve by themselves; ignored ones would not.)
void default_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP refuse: no matter
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void child_main(const ChildPlan& p, char* const* argv, char* const* envp, char* const* targets) {
  default_signals();
  if (p.own_group) setpgid(0, 0);
  if (!p.ns_path.empty()) {
    int ns = open(p.ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0) {
      setns(ns, CLONE_NEWNS);
      close(ns);
    }
  }
  if (p.close_first >= 0) close(p.close_first);
  if ((p.in >= 0 && !redirect(p.in, 0)) || (p.out >= 0 && !redirect(p.out, 1)) ||
      (p.err >= 0 && !redirect(p.err, 2)))
    _exit(126);
  if (p.out >= 3) close(p.out);
  if (p.uid != -1) {
    // Without clearing the supplementary groups the child would keep root's.
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(p.uid)) != 0 ||
        setuid(static_cast<uid_t>(p.uid)) != 0)
      _exit(126);
  }
  for (char* const* t = targets; *t; ++t) execve(*t, argv, envp);
  _exit(127);
}

// Pointer arrays for execve, built here so that they point into strings that no longer move.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const ChildPlan& p) {
  std::vector<char*> argv = c_strings(*p.argv);
  if (p.argv->empty()) argv.insert(argv.begin(), const_cast<char*>(p.argv0.c_str()));
  std::vector<char*> targets = c_strings(p.targets);
  char* const* envp = p.fixed_env ? kFixedEnv : environ;
  pid_t pid = fork();
  if (pid == 0) child_main(p, argv.data(), envp, targets.data());
  return pid;
}

// Keeps our descriptors off 0 to 2, so that redirecting one in the child never overwrites another.
Fd above_stdio(Fd fd) {
  if (!fd || fd.get() > 2) return fd;
  return Fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

Fd open_null() { return above_stdio(Fd(open(paths::kNullDevice.data(), O_RDWR | O_CLOEXEC))); }

bool succeeded(int status) { return (status & ~0x80) == 0; }  // core-dump bit masked out

bool wait_exit(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void unregister_child(pid_t pid) {
  std::lock_guard lock(g_child_mu);
  int expected = pid;
  g_current_child.compare_exchange_strong(expected, 0);
}

// A child of a timed or supervised run: its pid, its process descriptor when the kernel has
// them, and whether it has been reaped.
struct Child {
  pid_t pid = -1;
  Fd pidfd;
  bool supervised = false;
  bool reaped = false;
  int status = 0;

  // Without a process descriptor: has the child ended? (It is left for reap to collect.)
  bool ended() {
    siginfo_t si{};
    while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) return true;  // let reap report the failure
    }
    return si.si_pid == pid;
  }

  bool reap() {
    if (supervised) unregister_child(pid);
    reaped = wait_exit(pid, status);
    return reaped;
  }

  bool wait_ended(int ms) {
    if (pidfd) {
      long long until = mono_ns() + ms * 1000000LL;
      pollfd p{pidfd.get(), POLLIN, 0};
      while (true) {
        long long left = until - mono_ns();
        if (left <= 0) return false;
        int r = poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
      }
    }
    for (int waited = 0;; waited += kKillWaitStepMs) {
      if (ended()) return true;
      if (waited >= ms) return false;
      poll(nullptr, 0, kKillWaitStepMs);
    }
  }

  // The whole process group, then the child itself, then a short wait to reap it.
  void kill_and_wait() {
    kill(-pid, SIGKILL);
    if (!reaped) {
      kill(pid, SIGKILL);
      if (wait_ended(kKillWaitMs)) reap();
    }
    if (supervised) unregister_child(pid);
  }
};

struct Watch {
  std::string* out = nullptr;  // null: output dropped
  size_t cap = 0;
  long long limit_ns = 0;  // 0: none
  bool supervised = false;
};

int cap_timeout(int timeout, int ms) { return timeout < 0 ? ms : std::min(timeout, ms); }

int ms_until(long long ns) { return static_cast<int>(std::min<long long>((ns + 999999) / 1000000, INT_MAX)); }

// Reads the child's output and waits for it within the limit. True when the child was reaped
// (its status in c.status) and the output has ended; false after a kill or a failed reap.
bool watch_child(Child& c, int sock, const Watch& w) {
  const long long deadline = w.limit_ns > 0 ? mono_ns() + w.limit_ns : 0;
  bool eof = false, scanned = false;
  char buf[kOutputPiece];
  while (!(c.reaped && eof)) {
    long long now = mono_ns();
    if ((w.supervised && g_cancel.load()) || (deadline && now >= deadline)) {
      c.kill_and_wait();
      return false;
    }
    int timeout = deadline ? ms_until(deadline - now) : -1;
    if (!c.pidfd && !c.reaped) timeout = cap_timeout(timeout, kNoPidfdPollMs);
    if (c.reaped) timeout = cap_timeout(timeout, kAfterExitPollMs);
    bool scan_due = w.supervised && !scanned && g_compile_scan_enabled.load();
    if (scan_due) timeout = cap_timeout(timeout, kScanPollMs);

    pollfd fds[2];
    nfds_t n = 0;
    int sock_i = -1, pid_i = -1;
    if (!eof) sock_i = static_cast<int>(n), fds[n++] = {sock, POLLIN, 0};
    if (!c.reaped && c.pidfd) pid_i = static_cast<int>(n), fds[n++] = {c.pidfd.get(), POLLIN, 0};
    int r = poll(fds, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      c.kill_and_wait();
      return false;
    }
    if (r == 0 && scan_due) {
      scanned = true;
      if (auto hook = g_compile_scan_hook.load()) hook();
    } else if (r == 0 && c.reaped) {
      eof = true;  // the child is gone and nothing came: a leftover holder of the socket is not waited for
    }
    if (sock_i >= 0 && fds[sock_i].revents) {
      ssize_t got = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 && w.out && w.out->size() < w.cap)
        w.out->append(buf, std::min(static_cast<size_t>(got), w.cap - w.out->size()));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) eof = true;
    }
    bool child_ended = pid_i >= 0 ? fds[pid_i].revents != 0 : (!c.reaped && !c.pidfd && c.ended());
    if (child_ended && !c.reap()) {
      c.kill_and_wait();
      return false;
    }
  }
  return true;
}

// Timed and supervised runs: fixed environment, own process group, output through a socket.
// Returns the child's wait status, or -1 when it was killed or could not be started or reaped.
int run_grouped(std::string_view program, const Argv& argv, bool search, const Watch& w) {
  Fd null = open_null();
  int sv[2];
  if (!null || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  Fd mine = above_stdio(Fd(sv[0]));
  Fd theirs = above_stdio(Fd(sv[1]));
  if (!mine || !theirs) return -1;
  ChildPlan p = make_plan(program, argv, search, true);
  p.in = null.get();
  p.out = p.err = theirs.get();
  p.own_group = true;
  p.ns_path = paths::host(paths::kInitMountNs);

  Child c;
  c.supervised = w.supervised;
  if (w.supervised) {
    // Held across the fork so that a stop request sees either no child or a registered one.
    std::lock_guard lock(g_child_mu);
    if (g_cancel.load()) return -1;
    c.pid = spawn(p);
    if (c.pid > 0) g_current_child.store(c.pid);
  } else {
    c.pid = spawn(p);
  }
  if (c.pid < 0) return -1;
  theirs.reset();
  null.reset();
  if (g_use_pidfd.load()) c.pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0)));
  bool ok = watch_child(c, mine.get(), w);
  if (w.supervised) unregister_child(c.pid);
  return ok ? c.status : -1;
}

// Quiet and capture runs: the daemon's environment, no time limit.
bool run_plain(std::string_view program, const Argv& argv, bool search, int uid) {
  Fd null = open_null();
  if (!null) return false;
  ChildPlan p = make_plan(program, argv, search, false);
  p.out = p.err = null.get();
  if (uid != -1 && geteuid() == 0) p.uid = uid;
  pid_t pid = spawn(p);
  if (pid < 0) return false;
  null.reset();
  int st;
  return wait_exit(pid, st) && succeeded(st);
}

// Reads to end of input; keeps up to `cap` bytes in `out` (null: drops everything).
bool read_to_end(int fd, std::string* out, size_t cap) {
  char buf[kCaptureChunk];
  while (true) {
    ssize_t n = read(fd, buf, out ? sizeof buf : kDrainPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out && out->size() < cap) out->append(buf, std::min(static_cast<size_t>(n), cap - out->size()));
  }
}

bool capture(std::string_view program, const Argv& argv, std::string* out, size_t cap, Lookup lookup,
             Stderr err) {
  if (out) out->clear();
  Fd null = open_null();
  int fds[2];
  if (!null || pipe2(fds, O_CLOEXEC) != 0) return false;
  Fd rd = above_stdio(Fd(fds[0]));
  Fd wr = above_stdio(Fd(fds[1]));
  if (!rd || !wr) return false;
  ChildPlan p = make_plan(program, argv, lookup == Lookup::Search, false);
  p.close_first = rd.get();
  p.out = wr.get();
  p.err = err == Stderr::Merge ? wr.get() : null.get();
  pid_t pid = spawn(p);
  if (pid < 0) return false;
  wr.reset();
  null.reset();
  bool read_ok = read_to_end(rd.get(), out, cap);
  rd.reset();  // a child still writing after a read error gets SIGPIPE instead of blocking
  int st;
  return wait_exit(pid, st) && read_ok && succeeded(st);
}

}  // namespace

bool run_quiet(std::string_view path, const Argv& argv) { return run_plain(path, argv, false, -1); }

bool run_quiet_search(std::string_view name, const Argv& argv) { return run_plain(name, argv, true, -1); }

bool run_as(std::string_view path, const Argv& argv, int uid) { return run_plain(path, argv, false, uid); }

bool run_capture(std::string_view program, const Argv& argv, std::string& out, size_t cap, Lookup lookup,
                 Stderr err) {
  return capture(program, argv, &out, cap, lookup, err);
}

bool run_drain(std::string_view program, const Argv& argv, Lookup lookup) {
  return capture(program, argv, nullptr, 0, lookup, Stderr::Null);
}

bool run_timed(std::string_view program, const Argv& argv, bool search, std::string& out, size_t cap,
               int seconds) {
  out.clear();
  Watch w;
  w.out = &out;
  w.cap = cap;
  w.limit_ns = seconds > 0 ? seconds * 1000000000LL : 0;
  int st = run_grouped(program, argv, search, w);
  if (st < 0) out.clear();
  return st >= 0 && succeeded(st) && !out.empty();
}

bool run_supervised(std::string_view program, const Argv& argv, bool search) {
  Watch w;
  int limit = g_supervised_limit.load();
  w.limit_ns = limit > 0 ? limit * 1000000000LL : 0;
  w.supervised = true;
  int st = run_grouped(program, argv, search, w);
  return st >= 0 && succeeded(st) && !g_cancel.load();
}

void runner_stop_request() {
  g_cancel.store(true);
  std::lock_guard lock(g_child_mu);
  int pid = g_current_child.load();
  if (pid >= 1) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
}

void runner_set_supervised_limit_for_test(int seconds) { g_supervised_limit.store(seconds); }

void runner_use_pidfd_for_test(bool use) { g_use_pidfd.store(use); }

namespace {

bool reap_background(BackgroundChild& c) {
  int status = 0;
  pid_t r;
  do r = waitpid(c.pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  // Reaped, or no longer ours (ECHILD): either way it is gone.
  c.status = r == c.pid ? status : -1;
  c.pid = -1;
  c.pidfd.reset();
  return true;
}

}  // namespace

bool spawn_background(std::string_view path, const Argv& argv, BackgroundChild& out) {
  Fd null = open_null();
  if (!null) return false;
  ChildPlan p = make_plan(path, argv, false, false);
  p.in = p.out = p.err = null.get();
  p.own_group = true;
  pid_t pid = spawn(p);
  if (pid < 0) return false;
  out.pid = pid;
  out.status = -1;
  out.pidfd = g_use_pidfd.load() ? Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) : Fd();
  return true;
}

bool wait_background(BackgroundChild& c, int timeout_ms) {
  if (!c.running()) return true;
  if (reap_background(c)) return true;
  const long long deadline = mono_ns() + static_cast<long long>(timeout_ms) * 1000000;
  while (true) {
    const long long left_ms = (deadline - mono_ns() + 999999) / 1000000;
    if (left_ms <= 0) return reap_background(c);
    if (c.pidfd) {
      pollfd p{c.pidfd.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left_ms, INT_MAX))) < 0 && errno != EINTR)
        return reap_background(c);
    } else {
      poll(nullptr, 0, static_cast<int>(std::min<long long>(left_ms, kKillWaitStepMs)));
    }
    if (reap_background(c)) return true;
  }
}

void kill_background(BackgroundChild& c) {
  if (!c.running()) return;
  kill(-c.pid, SIGKILL);
  kill(c.pid, SIGKILL);
  wait_background(c, kKillWaitMs);
}

void finish_background(BackgroundChild& c, int timeout_ms) {
  if (!wait_background(c, timeout_ms)) kill_background(c);
}

}  // namespace tidyd
