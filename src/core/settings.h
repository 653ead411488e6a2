// Settings files: key=value text, read whole on every use, written by atomic replacement.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tidyd {

// The configuration lock: held around every write of the main settings file and the migration.
std::mutex& config_lock();

// Standard lookup: first line whose trimmed key equals `key`; value trimmed.
std::optional<std::string_view> config_get(std::string_view text, std::string_view key);
bool config_get_bool(std::string_view text, std::string_view key, bool def);
int config_get_int(std::string_view text, std::string_view key, int def);

// "1" "on" "true" "yes" "开启" / "0" "off" "false" "no" "关闭"; anything else is no boolean.
std::optional<bool> parse_bool_word(std::string_view s);

// Boolean of the first line with `key`, else the first bare boolean line; reads the file.
std::optional<bool> switch_get(std::string_view path, std::string_view key);

// Replaces every line of `key` or appends one. Refuses a missing file, and keys readers would
// never find again (blanks around them, a leading "#"). Does not take the lock.
bool config_set(std::string_view path, std::string_view key, std::string_view value);

// The check of a single-key SET on the main settings file.
bool validate_main_setting(std::string_view key, std::string_view value);

// Loop request bits a changed main-settings key needs (0x01, 0x02 or 0).
unsigned main_setting_requests(std::string_view key);

// Re-applies "通知", "SQLite额外优化" and "统计清零" from the main settings file.
void apply_global_settings();

// Process-wide switches published by apply_global_settings.
bool notifications_enabled();
bool sqlite_extra_enabled();

// One-time move of the old notification file into the main settings (takes the lock).
void migrate_notify_setting();

// The twelve schedulable tasks' switch and time keys, in task-table order.
struct ScheduleKeys {
  std::string_view task;
  std::string_view switch_key;
  std::string_view time_key;
  bool default_on;
};
extern const ScheduleKeys kScheduleKeys[12];

// Whether the schedulable task `index` (0..11) is enabled in the main settings text.
bool task_enabled(std::string_view text, int index);

}  // namespace tidyd
