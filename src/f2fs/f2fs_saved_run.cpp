/*
 * Keeps the undo data of a cleaning run in one small text file, so that a later process can put
 * the kernel back when the run never reached its end. The file starts with three key lines and
 * goes on with the serialized tunables, and both kinds of line are read from the same text. A
 * mutex and an in-memory flag order the three entry points: persist sets the flag, forget clears
 * it, and restore does nothing while it is set.
 */
#include "f2fs/f2fs_saved_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/paths.h"
#include "f2fs/data_partition.h"

namespace tidyd {
namespace {

constexpr std::string_view kNodeKey = "node=";
constexpr std::string_view kMountKey = "mount=";
constexpr std::string_view kBootKey = "boot=";

// A run of this process owns the file from its persist to its forget; the start-up restore must
// not undo a run in progress.
std::mutex g_mu;
bool g_run_active = false;

// After a reboot the kernel starts from its own values: nothing is left to put back.
std::string boot_id() {
  std::string text;
  if (read_file_capped(paths::kBootIdFile, text, 256) != 0) return {};
  return std::string(trim(text));
}

// Gives the rest of the first line that starts with `key`. A missing key and an empty value both
// come back empty, and the restore treats them alike.
std::string value_of(std::string_view text, std::string_view key) {
  std::string out;
  for_each_line(text, [&](std::string_view line, bool) {
    if (line.substr(0, key.size()) != key) return true;
    out = std::string(line.substr(key.size()));
    return false;
  });
  return out;
}

}  // namespace

bool persist_run(const std::string& node_dir, const std::string& mount_options, const TunableTable& t) {
  std::string text;
  text.append(kNodeKey).append(node_dir).append("\n");
  text.append(kMountKey).append(mount_options).append("\n");
  text.append(kBootKey).append(boot_id()).append("\n");
  text += t.serialize();
  std::lock_guard lk(g_mu);
  g_run_active = true;
  return write_file_atomic(paths::kF2fsSnapshotFile, text, 0600);
}

bool restore_persisted_run() {
  std::lock_guard lk(g_mu);
  // A new session calls this before its own persist, so the flag is still clear there and an
  // interrupted run is undone before the new snapshot is taken.
  if (g_run_active) return false;
  std::string text;
  if (read_file_capped(paths::kF2fsSnapshotFile, text, 1 << 20) != 0) return false;
  const std::string boot = value_of(text, kBootKey);
  // A file written without a boot id cannot be told apart by boot, so it is restored.
  if (!boot.empty() && boot != boot_id()) {
    unlink(paths::host(paths::kF2fsSnapshotFile).c_str());
    return false;
  }
  const std::string node_dir = value_of(text, kNodeKey);
  const std::string options = value_of(text, kMountKey);
  TunableTable t;
  bool off = false;
  // The table is a local one, so the process-wide table keeps its content. load() skips the three
  // key lines because their keys are no tunable names.
  if (!node_dir.empty() && t.load(text)) {
    Fd fd(open_dir_at(AT_FDCWD, paths::host(node_dir).c_str(), false));
    off = !t.restore(fd.get(), node_dir).empty();
  }
  if (!options.empty()) remount_data("remount," + options);
  unlink(paths::host(paths::kF2fsSnapshotFile).c_str());
  log_line(off ? "⚠️F2FS: 上次清理中断，部分参数未能恢复" : "✅F2FS: 上次清理中断，已恢复原参数");
  return true;
}

void forget_persisted_run() {
  std::lock_guard lk(g_mu);
  g_run_active = false;
  unlink(paths::host(paths::kF2fsSnapshotFile).c_str());
}

}  // namespace tidyd
