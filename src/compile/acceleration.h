// Speeding the runtime's compiler up during a run: its tuning properties raised (their values from
// before kept in a backup file), and its processes boosted. Reference-counted: only the first
// begin and the last end act.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tidyd {

void accelerate_begin();
void accelerate_end();
bool accelerating();
// At start: a backup file left by a daemon that died while accelerating puts the properties back.
void accelerate_recover();

// Boosts compiler processes that appeared since the last scan (nothing while not accelerating).
// The supervised runner's scan hook.
void compiler_scan_now();

// Test seam: only threads the filter accepts are boosted (tests keep to their own processes).
void compiler_scan_set_filter_for_test(std::function<bool(pid_t)> accept);

// The values saved from a backup file's text; false when it is not a usable backup.
bool parse_property_backup(const std::string& text, std::string (&values)[3]);

}  // namespace tidyd
