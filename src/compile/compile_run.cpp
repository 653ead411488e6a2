#include "compile/compile_run.h"

#include <memory>
#include <optional>
#include <vector>

#include "compile/acceleration.h"
#include "compile/compile_command.h"
#include "compile/compile_guard.h"
#include "compile/compile_progress.h"
#include "compile/package_source.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "notify/notifier.h"
#include "notify/package_index.h"

namespace tidyd {
namespace {

constexpr size_t kNameLimit = 256;  // a list entry this long or longer is no package

// Ends what a run began, in the order the run needs, also when it is left by an exception.
struct RunCleanup {
  bool accelerated = false;
  ~RunCleanup() {
    g_compile_scan_enabled.store(false);
    if (accelerated) accelerate_end();
    g_cancel.store(false);
  }
};

struct Counts {
  int ok = 0;
  int failed = 0;
  bool cancelled = false;
};

Counts compile_all(const std::vector<std::string>& names, int code, bool force, CompileProgress& progress,
                   const std::atomic<bool>* stop) {
  Counts c;
  const int total = static_cast<int>(names.size());
  for (int i = 0; i < total; ++i) {
    if (g_cancel.load() || (stop && stop->load())) break;
    const std::string& name = names[i];
    // Beside the empty and overlong entries, anything that is no package name (a leading "-"
    // would reach the compile command as an option) is skipped the same way.
    if (name.size() >= kNameLimit || !PackageIndex::is_valid_name(name, false)) continue;
    progress.publish(i + 1, total, name);
    if (compile_package(code, name, force)) ++c.ok;
    else ++c.failed;
  }
  c.cancelled = g_cancel.load();
  return c;
}

void post_final(std::string_view mode, const Counts& c) {
  std::string title = c.cancelled ? "已取消【" : "✅完成【";
  title += std::string(mode) + (c.cancelled ? "】" : "】✅");
  std::string text = "成功 " + std::to_string(c.ok) + " 个";
  if (c.failed) text += "，失败 " + std::to_string(c.failed) + " 个";
  Notifier::progress(title, text);
}

}  // namespace

std::string compile_title(std::string_view mode, bool accelerate) {
  std::string t(paths::kCompileTitlePrefix);
  t += mode;
  t += "】";
  if (accelerate) t += "(极速)";
  return t + "🏔️";
}

std::string compile_summary(std::string_view mode, int ok, int failed, bool cancelled, bool force) {
  std::string s(paths::kCompileSummaryPrefix);
  s += mode;
  s += cancelled ? "】模式编译已取消，成功 " : "】模式编译完成，成功 ";
  s += std::to_string(ok) + " 个";
  if (failed) s += "，失败 " + std::to_string(failed) + " 个";
  if (force) s += "（强制）";
  return s;
}

bool compile_run(const CompileSettings& settings, bool force, const std::atomic<bool>* stop) {
  CompileGuard guard(stop);
  if (!guard.held()) return true;  // the thread stopped while another run held the lock
  RunCleanup cleanup;  // after the guard, so that it ends before the guard is released
  const int code = compile_mode_code(settings.mode);
  if (code == kModeUnsupported) {
    log_line("错误: 不支持的模式 '" + settings.mode + "'");
    return false;
  }
  std::optional<std::vector<std::string>> names = compile_package_list(settings.apps);
  if (!names) {
    log_line("错误: 无法获取应用列表");
    return false;
  }
  const std::string title = compile_title(settings.mode, settings.accelerate);
  Counts c;
  if (!names->empty()) {
    g_compile_scan_enabled.store(settings.accelerate);
    if (settings.accelerate) {
      accelerate_begin();
      cleanup.accelerated = true;
    }
    CompileProgress progress(title);
    c = compile_all(*names, code, force, progress, stop);
    progress.stop();
  }
  c.cancelled = c.cancelled || g_cancel.load() || (stop && stop->load());
  g_compile_scan_enabled.store(false);
  if (cleanup.accelerated) accelerate_end();
  cleanup.accelerated = false;
  g_cancel.store(false);
  log_line(compile_summary(settings.mode, c.ok, c.failed, c.cancelled, force));
  post_final(settings.mode, c);
  return c.failed == 0;
}

int run_compile_task() {
  log_line(paths::kCompileStartLine);
  const CompileSettings s = load_compile_settings();
  return compile_run(s, s.force) ? 0 : 1;
}

void compile_startup_package() {
  accelerate_recover();
  if (g_cancel.load()) return;
  CompileGuard guard;
  compile_with_filter("speed", paths::kStartupCompilePackage, false);
}

}  // namespace tidyd
