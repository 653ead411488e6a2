// The "empty" task: one clean of the primary shared storage, its counts logged, notified and
// added to the statistics.
#include <string>

#include "core/log.h"
#include "core/paths.h"
#include "core/readiness.h"
#include "core/stats.h"
#include "notify/notifier.h"
#include "storage/empty_clean.h"
#include "storage/recycle_bin.h"
#include "storage/rule_files.h"
#include "storage/watchdog.h"

namespace tidyd {

int run_empty_task() {
  if (!storage_ready()) return 0;
  RecycleBatch batch;
  open_batch(batch);
  log_line("🏔空文件夹和空文件清理");
  arm_watchdog("空文件清理", 90);
  // Only the user's own exclusions: the built-in ones protect content, and empty files are none.
  ExclusionSet exclusions;
  exclusions.add_all(current_rule_files()->exclusions);
  EmptyCounts counts;
  clean_empty(paths::kEmptyRoot, counts, exclusions, 0);

  std::string text = "空文件: " + std::to_string(counts.files) + "个, 空文件夹: " + std::to_string(counts.dirs) + "个";
  log_line("✅ 本次空文件清理完成 - " + text);
  Notifier::notify_async("\uFE0F空文件清理\uFE0F", text);
  auto [files, dirs] = stats_add_two("empty_files", counts.files, "empty_dirs", counts.dirs);
  summary_set({{"空文件", std::to_string(files)}, {"空文件夹", std::to_string(dirs)}});
  close_batch(batch);
  return 0;
}

}  // namespace tidyd
