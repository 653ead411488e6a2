// The mount points of the daemon's mount namespace, read once, to tell whether a directory holds
// another mount somewhere below it (a bind of other data, a volume) before it is moved whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

class MountPoints {
 public:
  // Reads /proc/self/mountinfo (through the path mapping); empty when it cannot be read.
  void load();
  // True when a mount point lies strictly below the host path `dir`.
  bool any_below(std::string_view dir) const;
  // True when `path` itself is a mount point.
  bool is_mount_point(std::string_view path) const;
  // Parses mountinfo text (the fifth field of each line, with its octal escapes undone).
  void parse(std::string_view mountinfo);

 private:
  std::vector<std::string> points_;  // sorted
};

// The host path a directory descriptor names now ("" when the kernel cannot say).
std::string fd_path(int fd);

}  // namespace tidyd
