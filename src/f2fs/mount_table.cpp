/*
 * Reads the kernel's live mount list and the fstab files, and turns the lines about a mount point
 * into structures. The mount list gives what is mounted now, including the options from which a
 * remount string is built; the fstab search gives what the system declares for /data. Both split
 * their lines with the same helper, whose results point into the text that was read, so every
 * field that is kept gets copied into a string of its own.
 */
#include "f2fs/mount_table.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kTableCap = 4 << 20;

// Separators in a row count as one, and a tab always separates, so no field is ever empty:
// "rw,,noatime" gives "rw" and "noatime". The views point into `line` and must not outlive it.
std::vector<std::string_view> fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == sep || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != sep && line[i] != '\t') ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The kernel writes blanks, tabs, line feeds and backslashes in names as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 because \377 is 255, the top of a byte. A backslash without three
    // fitting digits behind it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parse_number(std::string_view s, unsigned& out) {
  uint64_t v = 0;
  // Nine digits reach at most 999999999, which fits 32 bits, so the cast below cannot cut anything
  // off.
  if (s.size() > 9 || !parse_length(s, v)) return false;
  out = static_cast<unsigned>(v);
  return true;
}

std::string mountinfo_host_path() {
  const char* env = std::getenv(std::string(paths::kMountInfoEnv).c_str());
  // The environment value is used as given, without the paths::host mapping. An empty value counts
  // as unset.
  if (env && *env) return env;
  return paths::host(paths::kMountInfo);
}

bool read_host(const std::string& host_path, std::string& out) {
  Fd fd(open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && read_fd_capped(fd.get(), out, kTableCap) == 0;
}

// Appends each comma-separated option of `opts` not yet in `out`.
void merge_options(std::vector<std::string>& out, std::string_view opts) {
  for (std::string_view o : fields(opts, ',')) {
    if (std::find(out.begin(), out.end(), o) == out.end()) out.emplace_back(o);
  }
}

// The order of the result matters, since the search below prefers earlier files: directories in
// the order of kFstabDirs, names sorted within each because a directory is read in no fixed order.
// The returned paths are not mapped by paths::host, unlike the one used to open the directory.
std::vector<std::string> fstab_files() {
  std::vector<std::string> out;
  for (std::string_view dir : paths::kFstabDirs) {
    Fd fd(open_dir_at(AT_FDCWD, paths::host(dir).c_str(), false));
    if (!fd) continue;
    std::vector<std::string> names;
    DirReader reader(fd.get(), 8192);
    DirEntry e;
    while (reader.next(e)) {
      std::string_view n(e.name, e.length);
      if (n.substr(0, paths::kFstabPrefix.size()) == paths::kFstabPrefix) names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out.push_back(std::string(dir) + "/" + n);
  }
  return out;
}

}  // namespace

std::optional<MountInfoLine> parse_mountinfo_line(std::string_view line) {
  const std::vector<std::string_view> f = fields(line, ' ');
  // id parent maj:min root mount-point options [optional...] - type source super-options
  auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
  // The number of optional fields varies, so everything after them is found from the dash. In "36
  // 25 254:10 / /data rw shared:5 - f2fs /dev/x rw" the dash is field 7, with the type and the
  // source right behind it. At least six fields must come before it and two after; the super
  // options may be missing.
  if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) return std::nullopt;
  MountInfoLine m;
  const std::string_view numbers = f[2];
  const size_t colon = numbers.find(':');
  if (colon == std::string_view::npos || !parse_number(numbers.substr(0, colon), m.major) ||
      !parse_number(numbers.substr(colon + 1), m.minor))
    return std::nullopt;
  m.mount_point = unescape(f[4]);
  m.mount_options = std::string(f[5]);
  m.fstype = std::string(dash[1]);
  m.source = unescape(dash[2]);
  if (f.end() - dash >= 4) m.super_options = std::string(dash[3]);
  return m;
}

std::optional<MountInfoLine> find_mountinfo(std::string_view mount_point) {
  std::string text;
  if (!read_host(mountinfo_host_path(), text)) return std::nullopt;
  std::optional<MountInfoLine> last;
  for_each_line(text, [&](std::string_view line, bool) {
    std::optional<MountInfoLine> m = parse_mountinfo_line(line);
    // No early stop: the kernel lists mounts in order, and a later mount on the same point covers
    // the earlier one, so the last match is the one in effect.
    if (m && m->mount_point == mount_point) last = std::move(m);
    return true;
  });
  return last;
}

// The options of the mount come first, then those of the superblock, with repeats dropped:
// "rw,noatime" and "rw,discard" give "rw,noatime,discard". The session takes an empty result as a
// sign not to remount.
std::string remount_options(const MountInfoLine& m) {
  std::vector<std::string> opts;
  merge_options(opts, m.mount_options);
  merge_options(opts, m.super_options);
  std::string out;
  for (const std::string& o : opts) {
    if (!out.empty()) out += ',';
    out += o;
  }
  return out;
}

std::optional<FstabData> find_fstab_data() {
  std::optional<FstabData> first;
  for (const std::string& file : fstab_files()) {
    std::string text;
    if (read_file_capped(file, text, kTableCap) != 0) continue;
    std::optional<FstabData> f2fs;
    for_each_line(text, [&](std::string_view line, bool) {
      const std::vector<std::string_view> f = fields(line, ' ');
      // The size test has to come first; after it f[0][0] exists, because fields() returns no
      // empty field.
      if (f.size() < 3 || f[0][0] == '#' || f[1] != paths::kDataMount) return true;
      FstabData d{std::string(f[0]), std::string(f[2])};
      // Remembers the first /data line of any type as the answer for when no file has an f2fs one.
      // If the first file says ext4 and the second f2fs, the second wins; with ext4 alone, that
      // line is returned.
      if (!first) first = d;
      if (d.fstype == "f2fs") {
        f2fs = std::move(d);
        return false;
      }
      return true;
    });
    if (f2fs) return f2fs;
  }
  return first;
}

}  // namespace tidyd
