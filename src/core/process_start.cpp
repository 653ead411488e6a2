#include "core/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/properties.h"

namespace tidyd {
namespace {

bool path_exists(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0;
}

void wait_for_path() {
  const std::string target = paths::host(paths::kBootWaitPath);
  if (path_exists(target)) return;
  Fd ino(inotify_init1(IN_CLOEXEC));
  if (ino && inotify_add_watch(ino.get(), paths::host(paths::kBootWaitDir).c_str(),
                               IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
    ino.reset();
  while (!path_exists(target)) {
    if (ino) {
      // A one-second cap covers a watch set up after the directory itself was replaced.
      pollfd p{ino.get(), POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char buf[4096];
        if (read(ino.get(), buf, sizeof buf) < 0 && errno != EINTR) ino.reset();
      }
    } else {
      usleep(250 * 1000);
    }
  }
}

}  // namespace

bool harden_process() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool take_instance_lock() {
  std::string path = paths::host(paths::kLockFile);
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    log_line("无法创建单例锁文件");
    return false;
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd.get(), F_SETLK, &fl) != 0) {
    log_line(paths::kAlreadyRunningLine);
    return false;
  }
  if (ftruncate(fd.get(), 0) == 0) {
    char pid[32];
    int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    (void)!pwrite(fd.get(), pid, static_cast<size_t>(n), 0);
  }
  fd.release();  // held until the process ends; the lock goes with it
  return true;
}

void wait_for_boot() {
  const std::string_view prop = paths::kBootProperty;
  std::optional<std::string> v;
  while (!(v = platform::property_get(prop))) usleep(200 * 1000);
  while (*v != "1") {
    auto next = platform::property_wait_change(prop, *v, -1);
    if (next) v = next;
  }
  wait_for_path();
}

void widen_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = sysconf(_SC_NPROCESSORS_CONF);
  for (long i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace tidyd
