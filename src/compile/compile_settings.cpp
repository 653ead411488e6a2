#include "compile/compile_settings.h"

#include "core/fileio.h"
#include "core/loop_request.h"
#include "core/memory_copies.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

constexpr std::string_view kModes[] = {"everything", "everything-profile", "speed", "speed-profile",
                                       "reset", "space"};
constexpr long long kFirstAppUid = 10000;

bool boolean(std::string_view text, std::string_view key) { return config_get_bool(text, key, false); }

}  // namespace

CompileSettings parse_compile_settings(std::string_view text) {
  CompileSettings s;
  if (auto mode = config_get(text, "编译模式"); mode && !mode->empty()) s.mode = std::string(*mode);
  if (auto apps = config_get(text, "编译应用")) s.apps = std::string(*apps);
  s.force = boolean(text, "强制重新编译");
  s.accelerate = boolean(text, "加速编译");
  s.auto_compile = boolean(text, "自动编译");
  s.reboot_check = boolean(text, "重启检查编译");
  return s;
}

CompileSettings load_compile_settings() {
  std::string text;
  if (g_loop_started.load()) text = memory_copy(MemoryCopy::CompileSettings);
  if (text.empty()) read_file_capped(paths::kCompileSettings, text);
  return parse_compile_settings(text);
}

int compile_mode_code(std::string_view mode) {
  for (int i = 0; i < static_cast<int>(std::size(kModes)); ++i)
    if (kModes[i] == mode) return i;
  return kModeUnsupported;
}

std::string_view compile_mode_filter(int code) {
  return code >= kModeEverything && code <= kModeSpeedProfile ? kModes[code] : std::string_view{};
}

std::string_view selection_flag(std::string_view apps) {
  if (apps == "app") return "-3";
  if (apps == "system") return "-s";
  return {};
}

bool selection_keeps_uid(std::string_view apps, long long uid) {
  if (apps == "app") return uid >= kFirstAppUid;
  if (apps == "system") return uid < kFirstAppUid;
  return true;
}

}  // namespace tidyd
