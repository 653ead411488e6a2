#include "notify/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr int kPollTickMs = 8;

}  // namespace

DirWatch::DirWatch(std::string_view device_dir, uint32_t mask) {
  Fd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return;
  if (inotify_add_watch(fd.get(), paths::host(device_dir).c_str(), mask) < 0) return;
  fd_ = std::move(fd);
}

DirWatch::Wake DirWatch::wait(long long deadline_ns, int slice_ms) {
  long long left_ms = (deadline_ns - mono_ns() + 999999) / 1000000;
  if (left_ms <= 0) return Wake::Timeout;
  if (!fd_) slice_ms = std::min(slice_ms, kPollTickMs);
  int timeout = static_cast<int>(std::min<long long>(left_ms, slice_ms));
  if (!fd_) {
    usleep(static_cast<useconds_t>(timeout) * 1000);
    return Wake::Tick;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  int n = poll(&p, 1, timeout);
  if (n <= 0) return Wake::Tick;  // EINTR counts as a tick: the caller looks again
  alignas(inotify_event) char buf[4096];
  while (read(fd_.get(), buf, sizeof buf) > 0) {
  }
  return Wake::Event;
}

}  // namespace tidyd
