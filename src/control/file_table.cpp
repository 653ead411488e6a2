/*
 * Serves and replaces the daemon's own files by short name. A request's name is only looked up in
 * a fixed table, and the path comes from the matching row. Reads go through a mutex-guarded cache
 * that is checked against the file's current size and modification time. Uploads are validated
 * completely before an atomic write, then refresh in-memory copies where they exist, post request
 * bits to the event loop and invalidate the reports.
 */
#include "control/file_table.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "control/reports.h"
#include "core/fileio.h"
#include "core/loop_request.h"
#include "core/memory_copies.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

using namespace paths;

// Two names may share a path, as feature.log and 功能.log do; they then share one cache entry as
// well.
constexpr DaemonFile kFiles[] = {
    {"文件归类.md", kClassifyRules, true, false},
    {"media_scan.md", kMediaScanFile, true, false},
    {"media_del.md", kMediaDelFile, true, false},
    {"logo.png", kLogoImage, true, true},
    {"background.png", kBackgroundImage, true, true},
    {"settings.conf", kMainSettings, true, false},
    {"suppress.conf", kSuppressSettings, true, false},
    {"optimize.conf", kOptimizeSettings, true, false},
    {"redirect.conf", kRedirectSettings, true, false},
    {"rules.txt", kRulesFile, true, false},
    {"exclude.txt", kExcludeFile, true, false},
    {"compile.conf", kCompileSettings, true, false},
    {"avatar.webp", kAvatarImage, true, true},
    {"feedback.md", kFeedbackDraft, true, false},
    {"stats", kStatsFile, false, false},
    {"log.md", kMainLog, false, false},
    {"crash.md", kCrashLog, false, false},
    {"feature.log", kFeatureLog, false, false},
    {"功能.log", kFeatureLog, false, false},
    {"LICENSE.txt", kLicenseFile, false, false},
    {"wx.png", kDonateWxPng, false, true},
    {"zfb.png", kDonateZfbPng, false, true},
    {"wx.jpg", kDonateWxJpg, false, true},
    {"zfb.jpg", kDonateZfbJpg, false, true},
    {"module.prop", kModuleProp, false, false},
};
// Adding or removing a row means changing this count too.
static_assert(sizeof kFiles / sizeof kFiles[0] == 25);

// Rendered replies, reused while the file's size and modification time stay the same.
struct Rendered {
  off_t size;
  timespec mtime;
  // Bare file bytes without any header, because the single-file and multi-file replies each put
  // their own in front.
  std::string body;
};
std::mutex g_cache_mu;
// Keys are views of the table's constant paths, which outlive the map.
std::map<std::string_view, Rendered> g_cache;

// The file's bytes, or false when it is unreadable or larger than the cap.
bool file_bytes(const DaemonFile& f, std::string& out) {
  struct stat st;
  std::string host = paths::host(f.path);
  if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  {
    std::lock_guard<std::mutex> l(g_cache_mu);
    auto it = g_cache.find(f.path);
    // Uploads do not clear this cache, so a replaced file is noticed here by its changed size or
    // time. Nanoseconds are compared so that two writes within the same second can still be told
    // apart.
    if (it != g_cache.end() && it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
      out = it->second.body;
      return true;
    }
  }
  // The read runs without the lock, so a slow file does not hold up other readers; two threads may
  // both load it, and the later store wins.
  if (read_file_capped(f.path, out, kFileCap) != 0) return false;
  std::lock_guard<std::mutex> l(g_cache_mu);
  // The stamp was taken before the read. If the file changes in between, the next stat differs
  // from the stored stamp and the bytes are loaded again.
  g_cache[f.path] = Rendered{st.st_size, st.st_mtim, out};
  return true;
}

// Settings whose change the loop must hear about, compared before and after an upload.
uint32_t main_file_requests(const std::string* before, std::string_view after) {
  // With no earlier contents to compare, everything counts as changed.
  if (!before) return kReqGlobalSettings | kReqSchedule;
  uint32_t bits = 0;
  for (std::string_view k : {"通知", "SQLite额外优化", "统计清零"})
    if (config_get(*before, k) != config_get(after, k)) bits |= kReqGlobalSettings;
  // A changed switch or time in any schedule sets the one schedule bit. Editing only a time key,
  // for example, yields kReqSchedule alone.
  for (const ScheduleKeys& k : kScheduleKeys)
    if (config_get(*before, k.switch_key) != config_get(after, k.switch_key) ||
        config_get(*before, k.time_key) != config_get(after, k.time_key))
      bits |= kReqSchedule;
  return bits;
}

}  // namespace

const DaemonFile* find_daemon_file(std::string_view name) {
  if (name.empty() || name.size() > 255) return nullptr;
  for (const DaemonFile& f : kFiles)
    if (f.name == name) return &f;
  return nullptr;
}

std::string read_file_reply(std::string_view name) {
  const DaemonFile* f = find_daemon_file(name);
  std::string bytes;
  if (!f || !file_bytes(*f, bytes)) return "INVALID_FILE\n";
  return "CONTENT " + std::to_string(bytes.size()) + "\n" + bytes;
}

std::string read_files_reply(std::string_view names) {
  std::string out;
  int seen = 0;
  // At most eight names are looked at. Unknown or unreadable ones use up a place and are left out
  // of the reply, whereas empty names from doubled spaces cost nothing. A repeated name is sent
  // again.
  while (!names.empty() && seen < 8) {
    size_t sp = names.find(' ');
    std::string_view name = names.substr(0, sp);
    names = sp == std::string_view::npos ? std::string_view{} : names.substr(sp + 1);
    if (name.empty()) continue;
    ++seen;
    const DaemonFile* f = find_daemon_file(name);
    std::string bytes;
    if (!f || !file_bytes(*f, bytes)) continue;
    out += "FILE ";
    out += name;
    out += " " + std::to_string(bytes.size()) + "\n";
    out += bytes;
  }
  // The error line appears only if no requested file could be delivered.
  return out.empty() ? "INVALID_FILE\n" : out;
}

std::string upload_reply(std::string_view request) {
  const std::string_view bad = "INVALID_SET\n";
  size_t eol = request.find('\n');
  if (eol == std::string_view::npos) return std::string(bad);
  std::string_view line = request.substr(0, eol);
  std::string_view payload = request.substr(eol + 1);
  size_t s1 = line.find(' ');
  // For "UPLOAD rules.txt 5\nabcde" the spaces are at 6 and 16, so the name is the nine characters
  // from 7 and the length text is "5".
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return std::string(bad);
  std::string_view name = line.substr(s1 + 1, s2 - s1 - 1);
  uint64_t len = 0;
  // The declared length must match the payload exactly: one extra trailing newline after those
  // five bytes is enough for a refusal.
  if (!parse_length(line.substr(s2 + 1), len) || len != payload.size() || len > kFileCap) return std::string(bad);
  const DaemonFile* f = find_daemon_file(name);
  if (!f || !f->replaceable) return std::string(bad);
  if (!f->binary && payload.find('\0') != std::string_view::npos) return std::string(bad);

  uint32_t bits = 0;
  if (f->path == kMainSettings) {
    // Held from reading the old settings until the request is posted, so no other holder of this
    // lock can change the file between the comparison's two sides.
    std::lock_guard<std::mutex> lock(config_lock());
    std::string old;
    bool have_old = read_file_capped(f->path, old) == 0;
    if (!write_file_atomic(f->path, payload, 0644)) return std::string(bad);
    bits = main_file_requests(have_old ? &old : nullptr, payload);
    if (bits) post_loop_request(bits);
  } else {
    if (!write_file_atomic(f->path, payload, 0644)) return std::string(bad);
    // Each of these files maps to one request bit. Files without a match, such as images, leave
    // bits at zero and post nothing.
    if (f->path == kSuppressSettings || f->path == kOptimizeSettings) bits = kReqMemory;
    else if (f->path == kRedirectSettings) bits = kReqRedirect;
    else if (f->path == kRulesFile || f->path == kExcludeFile) bits = kReqRules;
    else if (f->path == kCompileSettings) bits = kReqCompile;
    // The copies are replaced after the write succeeded and before the loop is told, so a failed
    // upload leaves them as they were.
    if (f->path == kClassifyRules) set_memory_copy(MemoryCopy::ClassifyRules, std::string(payload));
    if (f->path == kCompileSettings) set_memory_copy(MemoryCopy::CompileSettings, std::string(payload));
    if (bits) post_loop_request(bits);
  }
  invalidate_reports();
  return "UPDATED\n";
}

}  // namespace tidyd
