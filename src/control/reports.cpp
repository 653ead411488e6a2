#include "control/reports.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <vector>

#include "control/disk_figures.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr long long kRebuildAfterNs = 1999999999;

// The files whose contents the full report carries, under the names the app knows them by.
struct ReportFile {
  // Goes into the "FILE" header line of the section; the app never sees `path`.
  std::string_view name;
  std::string_view path;
};
constexpr ReportFile kReportFiles[6] = {
    {"stats", paths::kStatsFile},
    {"settings.conf", paths::kMainSettings},
    {"suppress.conf", paths::kSuppressSettings},
    {"optimize.conf", paths::kOptimizeSettings},
    {"redirect.conf", paths::kRedirectSettings},
    {"compile.conf", paths::kCompileSettings},
};

struct TimedText {
  std::optional<std::string> text;
  long long built_ns = 0;
};

// Size and modification time are those of the stat made before the read. While `valid` is false
// the file is tried again at the next build.
struct FileSection {
  bool valid = false;
  off_t size = 0;
  timespec mtime{};
  std::string text;
};

struct Caches {
  std::mutex mutex;
  TimedText disk_data, disk_all, full;
  FileSection sections[6];
  std::vector<std::pair<std::string, std::function<std::string()>>> sections_added;
  long long (*clock)() = mono_ns;
};

Caches& caches() {
  static Caches c;
  return c;
}

// Returns a reference into the cache, so callers must hold the mutex until they have copied the
// text. The clock is read before the build, so build time counts towards the age. A text built at
// 5,000,000,000 ns is still served at 6,999,999,999 and rebuilt at 7,000,000,000. A clock that
// reads earlier than the stored time, as after a clock swap, also forces a rebuild.
template <typename Build>
const std::string& timed(Caches& c, TimedText& t, Build&& build) {
  long long now = c.clock();
  if (!t.text || now - t.built_ns > kRebuildAfterNs || now < t.built_ns) {
    t.text = build();
    t.built_ns = now;
  }
  return *t.text;
}

// The section of one file, re-read only when its size or modification time changed.
const std::string& file_section(FileSection& s, const ReportFile& f) {
  struct stat st;
  if (stat(paths::host(f.path).c_str(), &st) != 0) {
    s = FileSection{};
    return s.text;
  }
  if (s.valid && s.size == st.st_size && s.mtime.tv_sec == st.st_mtim.tv_sec &&
      s.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return s.text;
  std::string bytes;
  s = FileSection{};
  // The stat came first: if the file changes between it and this read, the stored time is the
  // older one and the next stat shows a difference. An unreadable file yields an empty section,
  // which drops out of the report.
  if (read_file_capped(f.path, bytes) != 0) return s.text;
  s.valid = true;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  // The byte count lets the reader find the end of the contents, since no line feed is added after
  // them: 12 bytes of stats become "FILE stats 12\n" and those 12 bytes.
  s.text = "FILE " + std::string(f.name) + " " + std::to_string(bytes.size()) + "\n" + bytes;
  return s.text;
}

// A report line from a disk text: its label, then the text without "DISK ".
void append_disk(std::string& out, std::string_view label, const std::string& text) {
  // "DISK 1 2 3\n" with the label "DISK_ALL " becomes "DISK_ALL 1 2 3\n". A text with nothing
  // after its five-character prefix gives zeros, so the line keeps its three fields.
  out.append(label);
  if (text.size() < 6) out.append("0 0 0\n");
  else out.append(text, 5);
}

std::string build_full(Caches& c) {
  std::string out;
  append_disk(out, "DISK_DATA ", timed(c, c.disk_data, disk_data_line));
  append_disk(out, "DISK_ALL ", timed(c, c.disk_all, disk_all_line));
  for (const auto& [name, lines] : c.sections_added) out += lines();
  for (int i = 0; i < 6; ++i) out += file_section(c.sections[i], kReportFiles[i]);
  return out;
}

}  // namespace

std::string report_disk_data() {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  return timed(c, c.disk_data, disk_data_line);
}

std::string report_disk_all() {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  return timed(c, c.disk_all, disk_all_line);
}

std::string report_full() {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  return timed(c, c.full, [&] { return build_full(c); });
}

// The disk texts stay, as a settings change doesn't alter them; they only age out.
void invalidate_reports() {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.full = TimedText{};
  for (FileSection& s : c.sections) s = FileSection{};
}

void register_report_section(std::string_view name, std::function<std::string()> lines) {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  for (const auto& s : c.sections_added)
    if (s.first == name) return;
  c.sections_added.emplace_back(std::string(name), std::move(lines));
  c.full = TimedText{};
}

void reports_set_clock_for_test(long long (*clock_ns)()) {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.clock = clock_ns ? clock_ns : mono_ns;
}

void reports_reset_for_test() {
  Caches& c = caches();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.disk_data = c.disk_all = c.full = TimedText{};
  for (FileSection& s : c.sections) s = FileSection{};
  c.sections_added.clear();
}

}  // namespace tidyd
