// The compile settings and the tables that give them meaning: modes and their codes, app selection.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

struct CompileSettings {
  std::string mode = "speed";  // "编译模式"
  std::string apps;            // "编译应用": "app", "system" or anything (all)
  bool force = false;          // "强制重新编译"
  bool accelerate = false;     // "加速编译"
  bool auto_compile = false;   // "自动编译"
  bool reboot_check = false;   // "重启检查编译"
};

CompileSettings parse_compile_settings(std::string_view text);
// Inside the serving daemon from the in-memory copy of the upload; the file when that is empty.
CompileSettings load_compile_settings();

enum CompileMode : int {
  kModeEverything = 0,
  kModeEverythingProfile = 1,
  kModeSpeed = 2,
  kModeSpeedProfile = 3,
  kModeReset = 4,
  kModeSpace = 5,
  kModeUnsupported = 6,
};

// Compared exactly: "Speed" is unsupported.
int compile_mode_code(std::string_view mode);
// The filter a plain mode compiles with ("" for reset, space and unsupported).
std::string_view compile_mode_filter(int code);

// The package manager's list flag of a selection: "-3", "-s" or "" (all).
std::string_view selection_flag(std::string_view apps);
// The same selection by uid, for lists that carry uids.
bool selection_keeps_uid(std::string_view apps, long long uid);

}  // namespace tidyd
