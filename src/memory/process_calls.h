// The process system calls the C library may not wrap yet (pidfds, memory release and advice).
// Each fails with ENOSYS where the build's headers do not know the call.
#pragma once

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tidyd::proc_calls {

inline long pidfd_open(int pid) {
#ifdef SYS_pidfd_open
  return syscall(SYS_pidfd_open, pid, 0);
#else
  errno = ENOSYS;
  return -1;
#endif
}

inline bool pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

inline void process_mrelease(int pidfd) {
#ifdef SYS_process_mrelease
  syscall(SYS_process_mrelease, pidfd, 0);
#endif
}

inline long process_madvise(int pidfd, const iovec* iov, size_t n, int advice) {
#ifdef SYS_process_madvise
  return syscall(SYS_process_madvise, pidfd, iov, n, advice, 0u);
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace tidyd::proc_calls
