/*
 * Finds out how /data is mounted and trims, syncs or remounts it. Each job except the remount is a
 * chain of fallbacks: the lookup goes from the live mount tables to the file-system magic and the
 * fstab, the trim from the ioctl to external programs, and the sync from one file system to all of
 * them. Nothing is kept between calls.
 */
#include "f2fs/data_partition.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/command_runner.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/paths.h"
#include "f2fs/f2fs_kernel.h"
#include "f2fs/mount_table.h"

namespace tidyd {
namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kMaxLine = 1023;
constexpr unsigned long kF2fsMagic = 0xF2F52010;
// A trim of a large, fragmented partition can take minutes; a hung tool must not hold the task.
constexpr int kTrimSeconds = 600;
constexpr int kMountSeconds = 60;

// The device and type of a mount-table line whose mount point is exactly "/data".
bool parse_line(std::string_view line, DataMount& out) {
  std::string_view f[3];
  size_t n = 0;
  size_t i = 0;
  while (n < 3) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // A line with fewer than three fields is rejected before out is touched.
    if (i >= line.size()) return false;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    f[n++] = line.substr(start, i - start);
  }
  if (f[0][0] == '#' || f[1] != paths::kDataMount) return false;  // fstab comments
  out.device = std::string(f[0]);
  out.fstype = std::string(f[2]);
  return true;
}

// Reads a table in chunks; lines longer than 1023 bytes are cut there.
bool scan_table(std::string_view table, DataMount& out) {
  Fd fd(open(paths::host(table).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char chunk[kChunk];
  std::string line;
  bool cut = false;
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the scan like the end of the file; what was collected so
    // far is still parsed below.
    if (got <= 0) break;
    for (ssize_t k = 0; k < got; ++k) {
      if (chunk[k] == '\n') {
        // The first matching line wins.
        if (parse_line(line, out)) return true;
        line.clear();
        cut = false;
      } else if (line.size() < kMaxLine && !cut) {
        line += chunk[k];
      } else {
        cut = true;
      }
    }
  }
  // The last line may lack a newline; an empty remainder simply fails to parse.
  return parse_line(line, out);
}

bool is_f2fs_magic(std::string_view path) {
  struct statfs st;
  // The magic has its top bit set and would read as negative in a signed 32-bit f_type, so both
  // sides are compared as unsigned.
  return statfs(paths::host(path).c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == kF2fsMagic;
}

bool trim_with(const Argv& argv) {
  std::string out;
  return run_timed(argv[0], argv, true, out, 4096, kTrimSeconds);
}

bool syncfs_fresh() {
  Fd fd(open_data_dir());
  return fd && syncfs(fd.get()) == 0;
}

}  // namespace

int open_data_dir() { return open_dir_at(AT_FDCWD, paths::host(paths::kDataMount).c_str(), false); }

bool find_data_mount(DataMount& out) {
  out = {};
  if (std::optional<MountInfoLine> m = find_mountinfo(paths::kDataMount)) {
    out.device = m->source;
    out.fstype = m->fstype;
    out.has_number = true;
    out.major = m->major;
    out.minor = m->minor;
    out.options = remount_options(*m);
    if (!out.fstype.empty()) return true;
  }
  // A separate result leaves out as it is unless this table gives an answer.
  DataMount m;
  if (scan_table(paths::kProcMounts, m) && !m.fstype.empty()) {
    out.device = std::move(m.device);
    out.fstype = std::move(m.fstype);
    return true;
  }
  // No live table names /data: the fstab can still name the device.
  std::optional<FstabData> fstab = find_fstab_data();
  if (fstab) out.device = fstab->device;
  // The magic tells what is mounted now, so it is asked before the fstab's type, which only says
  // what was configured.
  for (std::string_view p : {paths::kDataStatfsFallback, paths::kDataMount}) {
    if (is_f2fs_magic(p)) {
      out.fstype = "f2fs";
      return true;
    }
  }
  if (fstab && !fstab->fstype.empty()) {
    out.fstype = fstab->fstype;
    return true;
  }
  // The device may still be filled in here, from the fstab, although the type is unknown.
  return false;
}

bool trim_data() {
  Fd fd(open_data_dir());
  if (fd && f2fs_kernel().fitrim(fd.get()) == 0) return true;
  // The handle is not needed by the programs, which may each run for minutes, so it is closed
  // first.
  fd.reset();
  const std::string data(paths::kDataMount);
  for (const Argv& argv : {Argv{"fstrim", "-v", data}, Argv{"busybox", "fstrim", "-v", data}})
    if (trim_with(argv)) return true;
  // vold trims in the background and "sm fstrim" prints nothing: only its status tells.
  return run_drain(paths::kSm, {"sm", "fstrim"});
}

bool remount_data(const std::string& options) {
  std::string out;
  return run_timed("mount", {"mount", "-o", options, std::string(paths::kDataMount)}, true, out, 4096, kMountSeconds);
}

void sync_data() {
  // sync flushes every mounted file system, which costs more than syncfs on /data alone, so it
  // comes last.
  if (!syncfs_fresh()) sync();
}

void sync_data(int data_fd) {
  if (data_fd >= 0 && syncfs(data_fd) == 0) return;
  sync_data();
}

}  // namespace tidyd
