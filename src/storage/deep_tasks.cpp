#include "storage/deep_tasks.h"

#include "core/paths.h"
#include "storage/rule_task.h"

namespace tidyd {
namespace {

int run_deep(std::string_view id, std::string_view watchdog, std::string_view title,
             std::string_view start, bool early_watchdog = false) {
  RuleTaskJob job;
  job.id = id;
  job.watchdog_name = watchdog;
  job.title = title;
  job.start_line = start;
  job.early_watchdog = early_watchdog;
  job.builtin_list = id;  // rules/<id>.txt
  return run_rule_task(job);
}

}  // namespace

int run_wx_task() { return run_deep("wx", "微信深度清理", "\uFE0F微信深度清理\uFE0F", "🏔开始 微信深度清理"); }

int run_qq_task() {
  return run_deep("qq", "QQ/TIM深度清理", "\uFE0FQQ/TIM深度清理\uFE0F", "🏔开始 QQ/TIM深度清理");
}

int run_dy_task() { return run_deep("dy", "短视频深度清理", "\uFE0F短视频深度清理\uFE0F", "🏔开始短视频深度清理"); }

int run_app_task() { return run_deep("app", "应用深度清理", paths::kAppDeepTitle, "🏔开始应用深度清理"); }

// The system's own trees can be slow to open: its watchdog runs from the readiness check on.
int run_system_task() {
  return run_deep("system", "系统清理", paths::kSystemDeepTitle, "🏔开始系统深度清理", true);
}

}  // namespace tidyd
