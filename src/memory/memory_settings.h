// The two settings groups of memory management and what the memory thread derives from them.
#pragma once

#include <memory>
#include <string_view>

#include "memory/exclusion_list.h"

namespace tidyd {

struct SuppressionSettings {
  bool enabled = false;
  int check_interval_s = 60;  // 0: no timed kill cycles
  int used_threshold = 60;    // kill above this used-memory percent
  int deep_level = 0;         // 0, 1 or 2
  bool freeze_method = false;
  // Loaded only while it can matter (enabled, and freeze mode or a threshold in 1..99).
  std::shared_ptr<const ExclusionList> exclusions;
};

struct OptimisationSettings {
  bool enabled = false;
  bool reclaim = true;         // "运存压制"
  bool warmup = true;          // "极速唤醒"
  bool memory_figures = false; // "可用运存": read by the status report only
  int min_age_s = 900;         // "运行时长"
  int gc_cooldown_s = 900;     // "GC冷却": kept, governs nothing (one cooldown serves all steps)
  int reclaim_cooldown_s = 300;  // "回收冷却"
};

struct MemorySettings {
  SuppressionSettings suppress;
  OptimisationSettings optimise;

  bool freeze_mode() const { return suppress.enabled && suppress.freeze_method; }
  bool suppression_armed() const {
    return suppress.enabled &&
           (suppress.freeze_method || (suppress.exclusions && !suppress.exclusions->empty()));
  }
  bool kill_armed() const { return suppression_armed() && !suppress.freeze_method; }
  bool optimisation_active() const { return optimise.enabled && optimise.reclaim; }
  bool warmup_wanted() const { return optimise.enabled && optimise.warmup; }
  bool run_needed() const;
  // oom_score_adj floor of the deep level (0: off).
  int deep_floor() const { return suppress.deep_level == 1 ? 900 : suppress.deep_level == 2 ? 800 : 0; }
};

// Parsers of the two files' texts (missing keys keep their defaults).
SuppressionSettings parse_suppression(std::string_view text);
OptimisationSettings parse_optimisation(std::string_view text);
// Reads both files; a missing file leaves every default.
MemorySettings load_memory_settings();

}  // namespace tidyd
