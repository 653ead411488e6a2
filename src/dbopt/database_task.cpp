#include "dbopt/database_task.h"

#include <string>

#include "notify/notifier.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/stats.h"
#include "dbopt/db_optimizer.h"
#include "sqlite/sqlite_db.h"
#include "dbopt/vacuum_guard.h"

namespace tidyd {

int run_database_task() {
  const bool extra = sqlite_extra_enabled();
  dbopt::use_own_temp_dir();
  log_line(extra ? "开启额外优化开始数据库++优化" : "开启数据库优化");
  // Without dbstat the per-table checks cannot run: mid-size databases then get no full VACUUM
  // from the table estimate, everything else is unchanged.
  if (!sqlite::sqlite_has_dbstat()) log_line("数据库优化: SQLite 缺少 dbstat，跳过表碎片估算");
  const int n = dbopt::DbOptimizer(extra).run();
  const std::string count = std::to_string(n);
  log_line("✅数据库优化完成，处理了 " + count + " 个数据库");
  Notifier::notify_async("\xEF\xB8\x8F数据库优化\xEF\xB8\x8F", "处理了 " + count + " 个数据库");
  summary_set_int("优化数据库", stats_add_one("database", n));
  stats_record_last_run("database");
  return 0;
}

}  // namespace tidyd
