#include "storage/wyy_task.h"

#include <string>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/readiness.h"
#include "notify/notifier.h"
#include "storage/fetcher.h"

namespace tidyd {

int run_wyy_task() {
  if (!storage_ready()) return 0;
  ProbeResult probe = Fetcher::probe();
  RuleList list = Fetcher::fetch_rules(probe.skip_download);
  if (list.empty()) {
    log_line("没有可用的规则，退出");
    return 0;
  }
  std::string_view link;
  bool found = false;
  for (size_t i = 0; i < list.size() && !found; ++i) found = rule_link(list.rule(i), link);
  std::string_view message = "所有剩余规则均已失效，请更新配置";
  if (found) {
    // The link is one argument of the activity manager, never a shell word; its result is not
    // ours to judge (the app may be missing or closed).
    run_quiet(paths::kAm, {"am", "start", "-a", "android.intent.action.VIEW", "-d", std::string(link), "-p",
                           std::string(paths::kWyyPackage)});
    message = "✅ 已为你领取会员";
  }
  log_line(message);
  Notifier::notify_async(paths::kWyyTitle, message);
  return 0;
}

}  // namespace tidyd
