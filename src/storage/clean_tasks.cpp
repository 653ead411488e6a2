#include "storage/clean_tasks.h"


#include "core/log.h"
#include "core/paths.h"
#include "core/readiness.h"
#include "storage/builtin_lists.h"
#include "storage/clean_report.h"
#include "storage/recycle_bin.h"
#include "storage/rule_engine.h"
#include "storage/rule_files.h"
#include "storage/rule_task.h"
#include "storage/scan_task.h"
#include "storage/watchdog.h"

namespace tidyd {

int run_regular_task() {
  RuleTaskJob job;
  job.id = "regular";
  job.watchdog_name = "规则清理";
  job.title = paths::kRegularTitle;
  job.start_line = "🏔开始规则垃圾清理";
  job.builtin_list = "regular";
  job.forced_list = "regular_forced";
  return run_rule_task(job);
}

int run_scan_task() {
  if (!storage_ready()) return 0;
  RecycleBatch batch;
  open_batch(batch);
  CleaningReport report;
  report_begin(report, paths::kScanTitle);
  arm_watchdog("扫描清理", 300);
  std::vector<ScanRule> rules;
  for (std::string_view text : builtin_list("scan"))
    if (auto r = parse_scan_rule(text)) rules.push_back(std::move(*r));
  log_line("🏔开始碎片清理，总规则数量:" + std::to_string(rules.size()));
  ScanPlan plan = plan_scan(rules);
  ExclusionSet exclusions = build_exclusions(&current_rule_files()->exclusions);
  return finish_cleaning(report, batch, run_scan_jobs(plan, exclusions), "scan");
}

}  // namespace tidyd
