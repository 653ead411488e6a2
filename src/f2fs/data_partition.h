// The "/data" mount: its block device and file-system type, trimming and syncing it.
#pragma once

#include <string>

namespace tidyd {

struct DataMount {
  std::string device;  // may be empty (type known from the file-system magic only)
  std::string fstype;  // empty: unknown
  // From the live table only: the mounted device's number and the options to remount it with
  // to get back to what it is now (empty when the live table has no /data).
  bool has_number = false;
  unsigned major = 0;
  unsigned minor = 0;
  std::string options;
};

// The device and type of the "/data" mount: the live table (its last /data line), then
// /proc/mounts, then the file-system magic, with the fstab files naming the device last; false
// when the type stays unknown.
bool find_data_mount(DataMount& out);

// Discards the free space of "/data": FITRIM, else the trim programs in turn.
bool trim_data();

// syncfs of "/data" through a fresh handle, else sync.
void sync_data();
// syncfs through `data_fd`, else a fresh handle, else sync.
void sync_data(int data_fd);

// "mount -o OPTIONS /data" (a remount); false when the tool fails.
bool remount_data(const std::string& options);

// "/data" opened as a directory (-1 on failure).
int open_data_dir();

}  // namespace tidyd
