// Running totals in the "stats" file and the one-line summary in the module's description file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidyd {

struct StatsKey {
  std::string_view key;
  std::string_view label;
};
extern const StatsKey kStatsKeys[15];

// The text after "key=" on the first line of the key (untrimmed); "0" when there is none.
std::string stats_get(std::string_view key);
// Replace every line of each key (or append one), rewriting the file in place under the lock.
// Keys with "=" or a line feed and values with a line feed are left out.
void stats_set(std::string_view key, std::string_view value);
void stats_set_many(const std::vector<std::pair<std::string, std::string>>& kv);
// Adds the deltas in one rewrite and returns the new values. Totals stop at the int32 ends; a
// total past the reset threshold becomes 0.
std::vector<int> stats_add(const std::vector<std::pair<std::string, int>>& deltas);
int stats_add_one(std::string_view key, int delta);
std::pair<int, int> stats_add_two(std::string_view k1, int d1, std::string_view k2, int d2);

// Sets "label: value" items in the description line of the module's description file (which
// must exist; it is never created).
void summary_set(const std::vector<std::pair<std::string, std::string>>& items);
void summary_set_int(std::string_view label, long long value);

// The reset threshold ("统计清零"), published by apply_global_settings.
void stats_set_reset_threshold(int t);
int stats_reset_threshold();
void stats_reset_check();
void daily_reset();
// The four headline figures, published once by the start-up thread.
void publish_startup_summary();
// Records the last run of a task (key prefix + name, local timestamp).
void stats_record_last_run(std::string_view task_name);

}  // namespace tidyd
