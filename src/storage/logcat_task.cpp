#include "storage/logcat_task.h"

#include "core/command_runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/stats.h"
#include "notify/notifier.h"
#include "storage/watchdog.h"

namespace tidyd {

int run_logcat_task() {
  arm_watchdog("logcat缓存", 90);
  // Some builds refuse "-b all" and clear only the default buffers with a bare "-c".
  bool ok = run_quiet(paths::kLogcat, {"logcat", "-b", "all", "-c"}) ||
            run_quiet(paths::kLogcat, {"logcat", "-c"});
  if (ok) {
    log_line("✅ logcat 缓存已清空");
    Notifier::notify_async("logcat 缓存", "logcat 缓存已清空");
    stats_record_last_run("logcat");
  } else {
    log_line("❌ 清空 logcat 缓存失败");
    Notifier::notify_async("logcat 缓存", "清空 logcat 缓存失败");
  }
  return 0;
}

}  // namespace tidyd
