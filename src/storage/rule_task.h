// The frame every rule task runs in: recycle batch, readiness check, watchdog, start line, the
// walk, the cleaning report and the statistics.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidyd {

struct RuleTaskJob {
  std::string_view id;
  std::string_view watchdog_name;
  std::string_view title;
  std::string_view start_line;
  bool early_watchdog = false;
  std::string_view builtin_list;  // rules/<name>.txt of the ordinary patterns
  std::string_view forced_list;   // rules/<name>.txt of the forced patterns, or empty
};

// Always 0: a run that cannot clean says so in the log.
int run_rule_task(const RuleTaskJob& job);

// The count of a run goes to "trash"; its new total is mirrored into the summary.
void record_trash(unsigned count);

struct CleaningReport;
struct RecycleBatch;
// The end of every cleaning run: the batch committed, the count (less what the bin had to put
// back) into the report and "trash", the report written, and the last-run entry of `task` when
// one is named. Returns the task status (0).
int finish_cleaning(CleaningReport& report, RecycleBatch& batch, uint32_t count,
                    std::string_view task = {});

}  // namespace tidyd
