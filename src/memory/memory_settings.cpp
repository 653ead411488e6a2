#include "memory/memory_settings.h"

#include <string>

#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

// The value of the first line that begins with `key` and "=", trimmed.
bool line_value(std::string_view text, std::string_view key, std::string_view& out) {
  bool found = false;
  for_each_line(text, [&](std::string_view line, bool) {
    if (line.empty() || line[0] == '#') return true;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      out = trim(line.substr(key.size() + 1));
      found = true;
    }
    return !found;
  });
  return found;
}

void read_int(std::string_view text, std::string_view key, int& out) {
  std::string_view v;
  int n = 0;
  if (line_value(text, key, v) && parse_int32(v, n)) out = n;
}

void read_cooldown(std::string_view text, std::string_view key, int& out) {
  int n = out;
  if (auto v = config_get(text, key); v && parse_int32(*v, n)) out = n < 0 ? 0 : n;
}

}  // namespace

SuppressionSettings parse_suppression(std::string_view text) {
  SuppressionSettings s;
  std::string_view v;
  if (line_value(text, "开关", v)) s.enabled = parse_bool_word(v).value_or(false);
  int interval = s.check_interval_s;
  read_int(text, paths::kSuppressIntervalKey, interval);
  if (interval >= 0) s.check_interval_s = interval;
  read_int(text, paths::kSuppressUsedKey, s.used_threshold);
  if (line_value(text, "深度压制", v)) s.deep_level = v == "1" ? 1 : v == "2" ? 2 : 0;
  if (line_value(text, "压制方式", v)) s.freeze_method = v == "冻结";
  bool threshold_used = s.used_threshold >= 1 && s.used_threshold <= 99;
  if (s.enabled && (s.freeze_method || threshold_used)) {
    std::string_view extra;
    line_value(text, paths::kSuppressExcludeKey, extra);
    s.exclusions = std::make_shared<const ExclusionList>(ExclusionList::with_builtins(extra));
  }
  return s;
}

OptimisationSettings parse_optimisation(std::string_view text) {
  OptimisationSettings o;
  o.enabled = config_get_bool(text, "开关", o.enabled);
  o.reclaim = config_get_bool(text, "运存压制", o.reclaim);
  o.warmup = config_get_bool(text, "极速唤醒", o.warmup);
  o.memory_figures = config_get_bool(text, "可用运存", o.memory_figures);
  read_cooldown(text, "运行时长", o.min_age_s);
  read_cooldown(text, "GC冷却", o.gc_cooldown_s);
  read_cooldown(text, "回收冷却", o.reclaim_cooldown_s);
  return o;
}

MemorySettings load_memory_settings() {
  MemorySettings m;
  std::string text;
  if (read_file_capped(paths::kSuppressSettings, text) == 0) m.suppress = parse_suppression(text);
  text.clear();
  if (read_file_capped(paths::kOptimizeSettings, text) == 0) m.optimise = parse_optimisation(text);
  return m;
}

bool MemorySettings::run_needed() const {
  if (freeze_mode()) return true;
  bool some_work = suppression_armed() || optimisation_active() || warmup_wanted();
  bool wakes = optimisation_active() || suppress.check_interval_s > 0 || optimise.warmup;
  return some_work && wakes;
}

}  // namespace tidyd
