/*
 * Reads, checks and rewrites key=value settings text, and publishes three of the main settings to
 * the running process. Lookups work on text that has already been read, and split_setting decides
 * for both config_get and config_set which line belongs to a key, so reader and writer agree.
 * apply_global_settings copies the values into two atomics and the statistics threshold, so later
 * queries need no file access. config_set takes no lock itself: a caller that changes the main
 * settings file holds config_lock() around it, as migrate_notify_setting does.
 */
#include "core/settings.h"

#include <unistd.h>

#include <atomic>

#include "core/fileio.h"
#include "core/lines.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/stats.h"
#include "core/time_spec.h"

namespace tidyd {

// The position is the index task_enabled takes, so reordering rows changes which switch an index
// reads. guilei is the one task that counts as enabled when its switch key is absent.
const ScheduleKeys kScheduleKeys[12] = {
    {"f2fs", "清理脏块", "脏块检查时间", false},
    {"empty", "清理空文件", "空文件时间", false},
    {"regular", "清理垃圾", "垃圾时间", false},
    {"qq", "QQ清理", "QQ时间", false},
    {"wx", "微信清理", "微信时间", false},
    {"dy", "短视频清理", "短视频时间", false},
    {"app", "应用缓存清理", "应用缓存时间", false},
    {"system", "系统缓存清理", "系统缓存时间", false},
    {"scan", "扫描清理", "扫描时间", false},
    {"guilei", "文件归类", "归类时间", true},
    {"database", "数据库优化", "数据库时间", false},
    {"logcat", "logcat清理", "logcat时间", false},
};

namespace {

constexpr std::string_view kNotifyKey = "通知";
constexpr std::string_view kSqliteExtraKey = "SQLite额外优化";
constexpr std::string_view kResetKey = "统计清零";

std::atomic<bool> g_notifications{true};
std::atomic<bool> g_sqlite_extra{false};

// Key and value of a settings line; false for blank lines, comments and lines without "=".
bool split_setting(std::string_view line, std::string_view& key, std::string_view& value) {
  std::string_view t = trim(line);
  if (t.empty() || t[0] == '#') return false;
  // The first "=" splits the line, so a value may hold more of them: "a = b=c" gives key "a" and
  // value "b=c".
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim(t.substr(0, eq));
  value = trim(t.substr(eq + 1));
  return true;
}

bool is_switch_key(std::string_view key) {
  for (const auto& k : kScheduleKeys)
    if (k.switch_key == key) return true;
  return false;
}

bool is_time_key(std::string_view key) {
  for (const auto& k : kScheduleKeys)
    if (k.time_key == key) return true;
  return false;
}

bool int_in_range(std::string_view v, int lo, int hi) {
  int n = 0;
  return parse_int32(v, n) && n >= lo && n <= hi;
}

}  // namespace

std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string_view> config_get(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::string_view line, bool) {
    std::string_view k, v;
    if (split_setting(line, k, v) && k == key) found = v;
    // Returning false ends the walk, so the first of several lines with the key wins. The result
    // points into text and is valid only as long as text is.
    return !found;
  });
  return found;
}

// A missing key gives def, and so does a value that is not one of the boolean words.
bool config_get_bool(std::string_view text, std::string_view key, bool def) {
  auto v = config_get(text, key);
  if (!v) return def;
  return parse_bool_word(*v).value_or(def);
}

int config_get_int(std::string_view text, std::string_view key, int def) {
  auto v = config_get(text, key);
  int n = 0;
  return v && parse_int32(*v, n) ? n : def;
}

std::optional<bool> parse_bool_word(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "on", "true", "yes", "开启"};
  static constexpr std::string_view kFalse[] = {"0", "off", "false", "no", "关闭"};
  for (auto w : kTrue)
    if (s == w) return true;
  for (auto w : kFalse)
    if (s == w) return false;
  return std::nullopt;
}

// A line with the key settles the answer even when its value is no boolean: the result is then
// empty and bare lines are not tried. A failed read also gives an empty result.
std::optional<bool> switch_get(std::string_view path, std::string_view key) {
  std::string text;
  if (read_file_capped(path, text) != 0) return std::nullopt;
  if (auto v = config_get(text, key)) return parse_bool_word(*v);
  // An old-style file holds just the word (a file with only "1" means on).
  std::optional<bool> bare;
  for_each_line(text, [&](std::string_view line, bool) {
    // A bare line that is no boolean word leaves bare empty, and the walk goes on to the next
    // line.
    std::string_view t = trim(line);
    if (!t.empty() && t[0] != '#' && t.find('=') == std::string_view::npos) bare = parse_bool_word(t);
    return !bare;
  });
  return bare;
}

bool config_set(std::string_view path, std::string_view key, std::string_view value) {
  if (path.empty() || key.empty() || value.empty()) return false;
  // Readers cut at the first "=" and at line ends, so such a key would be read back as something
  // else.
  if (key.find_first_of("=\r\n") != std::string_view::npos) return false;
  // A key readers would never find again (they trim keys and skip comments) is refused too.
  if (trim(key) != key || key[0] == '#') return false;
  // A line break in the value would start a second settings line.
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;

  std::string old;
  if (read_file_capped(path, old) != 0) return false;
  std::string out;
  out.reserve(old.size() + key.size() + value.size() + 2);
  bool replaced = false;
  for_each_line(old, [&](std::string_view line, bool has_nl) {
    std::string_view k, v;
    // Duplicates are all rewritten: with "a=1" and "a=2" in the file, setting a to 3 gives "a=3"
    // twice and leaves no older value behind.
    if (split_setting(line, k, v) && k == key) {
      out.append(key).append("=").append(value);
      replaced = true;
    } else {
      out.append(line);  // untouched lines keep their exact bytes
    }
    if (has_nl) out += '\n';
    return true;
  });
  if (!replaced) {
    // Without this break the new setting would join an unterminated last line: "x=1" plus y=2 has
    // to become "x=1", then "y=2".
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(key).append("=").append(value).append("\n");
  }
  if (out == old) return true;
  return write_file_atomic(path, out, 0644);
}

// Accepts only the keys named here or in kScheduleKeys; another key is refused whatever its value.
bool validate_main_setting(std::string_view key, std::string_view value) {
  std::string_view v = trim(value);
  if (key == kResetKey || key == "脏块完成阈值" || key == "脏段完成阈值") return int_in_range(v, 0, 2147483647);
  if (key == "回收站" || key == kNotifyKey || key == kSqliteExtraKey || is_switch_key(key))
    return parse_bool_word(v).has_value();
  if (key == "脏块模式") return int_in_range(v, 0, 1);
  if (is_time_key(key)) {
    uint32_t spec = 0;
    return parse_time_spec(v, spec);
  }
  return false;
}

unsigned main_setting_requests(std::string_view key) {
  if (key == kNotifyKey || key == kSqliteExtraKey || key == kResetKey) return kReqGlobalSettings;
  if (is_switch_key(key) || is_time_key(key)) return kReqSchedule;
  return 0;
}

void apply_global_settings() {
  bool notify = true, sqlite_extra = false;
  int reset = 0;
  std::string text;
  if (read_file_capped(paths::kMainSettings, text) == 0) {
    notify = config_get_bool(text, kNotifyKey, true);
    sqlite_extra = config_get_bool(text, kSqliteExtraKey, false);
    reset = config_get_int(text, kResetKey, 0);
    if (reset < 0) reset = 0;
  }
  // stats_reset_check reads this threshold, so it is stored before that call. After a failed read
  // the defaults are published: notifications on, the SQLite extra off, and threshold 0, which
  // disables resetting.
  stats_set_reset_threshold(reset);
  g_notifications.store(notify);
  g_sqlite_extra.store(sqlite_extra);
  stats_reset_check();
}

bool notifications_enabled() { return g_notifications.load(); }
bool sqlite_extra_enabled() { return g_sqlite_extra.load(); }

void migrate_notify_setting() {
  {
    std::lock_guard<std::mutex> hold(config_lock());
    std::string text;
    if (read_file_capped(paths::kMainSettings, text) != 0) return;
    std::string old_file = paths::host(paths::kOldNotifyFile);
    // A value already in the main settings wins, and the old file is just removed.
    if (config_get(text, kNotifyKey)) {
      unlink(old_file.c_str());
      return;
    }
    std::optional<bool> on = switch_get(paths::kOldNotifyFile, kNotifyKey);
    if (!on) return;
    // The old file goes only after the new setting is written; a failed write leaves it for
    // another attempt.
    if (!config_set(paths::kMainSettings, kNotifyKey, *on ? "1" : "0")) return;
    unlink(old_file.c_str());
  }
  // As after a SET of the key: the daemon takes up the migrated switch at once.
  post_loop_request(kReqGlobalSettings);
}

bool task_enabled(std::string_view text, int index) {
  if (index < 0 || index >= 12) return false;
  const ScheduleKeys& k = kScheduleKeys[index];
  auto v = config_get(text, k.switch_key);
  if (!v) return k.default_on;
  return parse_bool_word(*v).value_or(false);  // present but not a boolean: off
}

}  // namespace tidyd
