// Where /data comes from: the live mount table (mountinfo) and, as a last resort, the fstab files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidyd {

// One mountinfo line.
struct MountInfoLine {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string mount_options;  // per-mount flags ("rw,nosuid,nodev,noatime")
  std::string fstype;
  std::string source;
  std::string super_options;  // the file system's own ("rw,lazytime,background_gc=on,...")
};

// A mountinfo line; nothing when it is malformed.
std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line);

// The last mountinfo line whose mount point is `mount_point` (later mounts hide earlier ones).
std::optional<MountInfoLine> find_mountinfo(std::string_view mount_point);

// The options to give a remount so that the mount ends as `m` shows it: the per-mount flags
// (a remount clears those it is not given) and the file system's options, each once.
std::string remount_options(const MountInfoLine& m);

// The /data line of the fstab files: the f2fs one when several formats are listed, else the
// first. Device and type; nothing when no fstab names /data.
struct FstabData {
  std::string device;
  std::string fstype;
};
std::optional<FstabData> find_fstab_data();

}  // namespace tidyd
