// Bounded reads of small kernel files for the process table (internal to memory management).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tidyd::process_table {

// Reads at most `cap` bytes of "/proc/PID/<file>" (relative to proc_fd when it is >= 0) into buf.
// Returns the byte count, or -1 when the file cannot be opened or read.
ssize_t read_proc_file(int pid, const char* file, int proc_fd, char* buf, size_t cap);
// Reads at most `cap` bytes of a device path.
ssize_t read_small_file(const char* device_path, char* buf, size_t cap);
// Forgets the chosen apps cgroup root.
void reset_apps_root_for_test();

}  // namespace tidyd::process_table
