#include "f2fs/f2fs_kernel.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>

#include "core/fd.h"
#include "core/fileio.h"

namespace tidyd {
namespace {

// The F2FS ioctl interface (magic 0xf5).
struct F2fsGcRange {
  uint32_t sync;
  uint64_t start;
  uint64_t len;
};
static_assert(sizeof(F2fsGcRange) == 24);
constexpr unsigned long kIocGarbageCollect = 0x4004F506;       // _IOW(0xf5, 6, __u32)
constexpr unsigned long kIocWriteCheckpoint = 0xF507;          // _IO(0xf5, 7)
constexpr unsigned long kIocGarbageCollectRange = 0x4018F50B;  // _IOW(0xf5, 11, range)

int real_gc_range(int data_fd, uint64_t start, uint64_t length) {
  F2fsGcRange r{1, start, length};
  return ioctl(data_fd, kIocGarbageCollectRange, &r) == 0 ? 0 : errno;
}

int real_gc(int data_fd) {
  uint32_t sync = 0;
  return ioctl(data_fd, kIocGarbageCollect, &sync) == 0 ? 0 : errno;
}

int real_write_value(int dir_fd, const char* name, std::string_view value) {
  // O_TRUNC means nothing to sysfs; it keeps a plain file (a simulated node) exact.
  Fd fd(openat(dir_fd, name, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno;
  // sysfs refuses a value in the write itself (EINVAL and the like).
  errno = 0;
  if (!write_all(fd.get(), value)) return errno != 0 ? errno : EIO;
  return 0;
}

int real_fitrim(int data_fd) {
  struct fstrim_range range {};
  range.start = 0;
  range.len = ~0ULL;
  range.minlen = 0;
  return ioctl(data_fd, FITRIM, &range) == 0 ? 0 : errno;
}

constexpr F2fsKernelOps kReal{real_gc_range, real_gc, real_write_value, real_fitrim};
std::atomic<const F2fsKernelOps*> g_ops{&kReal};

}  // namespace

const F2fsKernelOps& f2fs_kernel() { return *g_ops.load(); }
const F2fsKernelOps& f2fs_real_kernel() { return kReal; }
void f2fs_set_kernel_for_test(const F2fsKernelOps* ops) { g_ops.store(ops ? ops : &kReal); }

bool f2fs_write_checkpoint(int data_fd) { return data_fd >= 0 && ioctl(data_fd, kIocWriteCheckpoint) == 0; }

}  // namespace tidyd
