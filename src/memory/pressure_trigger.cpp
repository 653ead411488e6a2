#include "memory/pressure_trigger.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "core/paths.h"

namespace tidyd {

bool PressureTrigger::arm(int epfd, const std::string& host_path) {
  if (fd_) return true;
  Fd fd(open(host_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  std::string_view t = paths::kPressureTrigger;
  if (write(fd.get(), t.data(), t.size()) != static_cast<ssize_t>(t.size())) return false;
  epoll_event ev{};
  ev.events = EPOLLPRI | EPOLLERR | EPOLLET;
  ev.data.fd = fd.get();
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd.get(), &ev) != 0) return false;
  fd_ = std::move(fd);
  return true;
}

bool PressureTrigger::arm(int epfd) { return arm(epfd, paths::host(paths::kPressureMemory)); }

void PressureTrigger::disarm(int epfd) {
  if (!fd_) return;
  epoll_ctl(epfd, EPOLL_CTL_DEL, fd_.get(), nullptr);
  fd_.reset();
}

void PressureTrigger::acknowledge() {
  if (!fd_) return;
  char buf[256];
  (void)pread(fd_.get(), buf, sizeof buf, 0);
}

}  // namespace tidyd
