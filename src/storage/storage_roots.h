// Storage roots: the aliases under which Android shows the same shared-storage files, their one
// canonical spelling, and the mount views a directory walk must not enter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidyd {

enum class StorageAlias : unsigned char {
  None = 0,
  Emulated = 1,       // /storage/emulated/...
  PrimaryAlias = 2,   // /sdcard, /mnt/sdcard, /storage/self/primary
  UserMountView = 3,  // /mnt/user/N/emulated/M, /mnt/runtime/<view>/emulated/N
  MediaPrefix = 4,    // /data/media/... outside init's view
};

struct StorageClass {
  StorageAlias kind = StorageAlias::None;
  size_t rest_offset = 0;  // the rest of the path after the alias
  size_t rest_length = 0;
  size_t user_offset = 0;  // kind UserMountView: the user number
  size_t user_length = 0;
};

StorageClass classify_storage_path(std::string_view path);
std::string canonical_storage_path(std::string_view path);
// True when a walk in `parent` must not enter `child` (an alias view of storage).
bool skip_mount_view(std::string_view parent, std::string_view child);

// The path after a leading "/proc/1/root" (followed by "/" or the end); `path` itself otherwise.
// An exact "/proc/1/root" gives "/".
std::string_view strip_root_view(std::string_view path);

}  // namespace tidyd
