#include "notify/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/fileio.h"
#include "core/paths.h"

extern char** environ;

namespace tidyd {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

bool reap_now(BackgroundChild& c) {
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
  const std::string host = paths::host(path);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return false;
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, host.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  out.pid = pid;
  out.status = -1;
  out.pidfd.reset(open_pidfd(pid));
  return true;
}

bool wait_background(BackgroundChild& c, int timeout_ms) {
  if (!c.running()) return true;
  if (reap_now(c)) return true;
  const long long deadline = mono_ns() + static_cast<long long>(timeout_ms) * 1000000;
  while (true) {
    long long left_ms = (deadline - mono_ns() + 999999) / 1000000;
    if (left_ms <= 0) return reap_now(c);
    if (c.pidfd) {
      pollfd p{c.pidfd.get(), POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left_ms));
      if (n < 0 && errno != EINTR) return reap_now(c);
    } else {
      usleep(static_cast<useconds_t>(std::min<long long>(left_ms, 10) * 1000));
    }
    if (reap_now(c)) return true;
  }
}

void kill_background(BackgroundChild& c) {
  if (!c.running()) return;
  kill(-c.pid, SIGKILL);
  kill(c.pid, SIGKILL);
  wait_background(c, 160);
}

void finish_background(BackgroundChild& c, int timeout_ms) {
  if (!wait_background(c, timeout_ms)) kill_background(c);
}

}  // namespace tidyd
