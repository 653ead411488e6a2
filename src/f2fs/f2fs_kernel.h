// The kernel calls of the F2FS layer that a test cannot stage with plain files: the two
// garbage-collection ioctls, tunable writes (a plain file refuses no value) and the trim.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidyd {

struct F2fsKernelOps {
  // F2FS_IOC_GARBAGE_COLLECT_RANGE with sync = 1; 0 or the errno.
  int (*gc_range)(int data_fd, uint64_t start, uint64_t length);
  // F2FS_IOC_GARBAGE_COLLECT with sync = 0; 0 or the errno.
  int (*gc)(int data_fd);
  // Writes `value` to `name` relative to `dir_fd` (AT_FDCWD: `name` is a host path); 0 or the errno.
  int (*write_value)(int dir_fd, const char* name, std::string_view value);
  // FITRIM over the whole file system of `data_fd`; 0 or the errno.
  int (*fitrim)(int data_fd);
};

// The calls in use: the real ones unless a test replaced them.
const F2fsKernelOps& f2fs_kernel();
// Test seam: nullptr restores the real calls.
void f2fs_set_kernel_for_test(const F2fsKernelOps* ops);

// The real calls (tests wrap them).
const F2fsKernelOps& f2fs_real_kernel();

// F2FS_IOC_WRITE_CHECKPOINT on an open directory of the file system; false on failure.
bool f2fs_write_checkpoint(int data_fd);

}  // namespace tidyd
