/*
 * Serves the dirty counts as numbers and as text, asking the process-wide device first and running
 * a discovery only when its node does not read.
 */
#include "f2fs/f2fs_counts.h"

#include "core/paths.h"
#include "core/settings.h"
#include "f2fs/data_partition.h"

namespace tidyd {

F2fsCounts f2fs_counts() {
  F2fsDevice& dev = f2fs_device();
  if (std::optional<F2fsCounts> c = dev.read_counts()) return *c;
  DataMount mount;
  // Another file system on /data: an F2FS node elsewhere (say /metadata) is not its figure.
  if (find_data_mount(mount) && mount.fstype != "f2fs" && mount.fstype != "mifs") return {};
  // A failed mount lookup still gets here, with the device perhaps empty, because discovery can
  // also try the listed nodes.
  if (!dev.discover(mount)) return {};
  return dev.read_counts().value_or(F2fsCounts{});
}

std::string f2fs_counts_reply() {
  const F2fsCounts c = f2fs_counts();
  std::string out;
  out.append(paths::kF2fsBlocksLabel).append(" ").append(std::to_string(c.blocks)).append("\n");
  out.append(paths::kF2fsSegmentsLabel).append(" ").append(std::to_string(c.segments)).append("\n");
  return out;
}

std::string f2fs_report_lines() {
  // An unset switch does not equal false, so the lines are still reported.
  if (switch_get(paths::kMainSettings, "清理脏块") == std::optional<bool>(false)) return {};
  return f2fs_counts_reply();
}

}  // namespace tidyd
