#include "storage/rule_task.h"

#include <climits>
#include <string>

#include "core/log.h"
#include "core/readiness.h"
#include "core/stats.h"
#include "storage/builtin_lists.h"
#include "storage/clean_report.h"
#include "storage/recycle_bin.h"
#include "storage/rule_engine.h"
#include "storage/rule_files.h"
#include "storage/watchdog.h"

namespace tidyd {

void record_trash(unsigned count) {
  int c = count > INT_MAX ? INT_MAX : static_cast<int>(count);
  int total = stats_add_one("trash", c);
  summary_set_int("垃圾", total);
}

int run_rule_task(const RuleTaskJob& job) {
  RecycleBatch batch;
  open_batch(batch);
  if (!storage_ready()) {
    close_batch(batch);
    return 0;
  }
  if (job.early_watchdog) arm_watchdog(job.watchdog_name, 90);
  reload_rule_files();
  std::shared_ptr<const RuleFiles> files = current_rule_files();

  PatternList ordinary{builtin_list(job.builtin_list), &files->rules};
  PatternList forced;
  if (!job.forced_list.empty()) forced.builtin = builtin_list(job.forced_list);
  std::string start(job.start_line);
  start.append("，规则数量: ").append(std::to_string(ordinary.size()));
  log_line(start);
  ExclusionSet exclusions = build_exclusions(&files->exclusions);

  CleaningReport report;
  report_begin(report, job.title);
  if (!job.early_watchdog) arm_watchdog(job.watchdog_name, 90);
  return finish_cleaning(report, batch, run_rules(forced, ordinary, exclusions), job.id);
}

int finish_cleaning(CleaningReport& report, RecycleBatch& batch, uint32_t count,
                    std::string_view task) {
  // Committed first: what the bin could not record went back, and is not counted as cleaned.
  unsigned undone = close_batch(batch);
  count = undone < count ? count - undone : 0;
  report_set_count(report, count > INT_MAX ? INT_MAX : static_cast<int>(count));
  record_trash(count);
  report_end(report);
  if (!task.empty()) stats_record_last_run(task);
  return 0;
}

}  // namespace tidyd
