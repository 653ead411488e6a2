// The "/data" mount: its block device and file-system type, trimming and syncing it.
#pragma once

#include <string>

namespace tidyd {

struct DataMount {
  std::string device;  // may be empty (type known from the file-system magic only)
  std::string fstype;  // empty: unknown
};

// The device and type of the "/data" mount; false when the type stays unknown.
bool find_data_mount(DataMount& out);

// Discards the free space of "/data": FITRIM, else the trim programs in turn.
bool trim_data();

// syncfs of "/data" through a fresh handle, else sync.
void sync_data();
// syncfs through `data_fd`, else a fresh handle, else sync.
void sync_data(int data_fd);

// "/data" opened as a directory (-1 on failure).
int open_data_dir();

}  // namespace tidyd
