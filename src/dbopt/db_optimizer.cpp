#include "dbopt/db_optimizer.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <iterator>

#include "core/command_runner.h"
#include "core/paths.h"
#include "dbopt/db_workers.h"
#include "dbopt/page_figures.h"
#include "sqlite/sqlite_db.h"
#include "dbopt/table_checks.h"

namespace tidyd::dbopt {

using namespace sqlite;
namespace {

// Only the file that was found, still with its single link, is touched.
bool still_the_same_file(const Candidate& c) {
  // lstat looks at the last path component itself, so a link put in the file's place since the
  // walk fails the S_ISREG test.
  struct stat st;
  return lstat(paths::host(c.path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_nlink == 1 && st.st_dev == c.dev && st.st_ino == c.ino;
}

// Decides how to reclaim free pages; runs an incremental vacuum itself.
Reclaim decide(sqlite3* db, const PageFigures& f, bool window, bool extra, DbOutcome& o,
               VacuumReason& why) {
  const Thresholds& t = thresholds(extra);
  if (full_vacuum_trigger(f, t)) {
    why = VacuumReason::Trigger;
    return Reclaim::FullVacuum;
  }
  const bool incremental = incremental_trigger(f, t);
  if (window && !incremental) {
    // Extra mode skips the sampling and goes straight to the exact estimate.
    if ((extra || tables_look_fragmented(db)) && rowids_survive_vacuum(db) &&
        table_estimate_passes(db, f, t)) {
      why = VacuumReason::TableEstimate;
      return Reclaim::FullVacuum;
    }
    return Reclaim::Nothing;
  }
  if (!incremental) return Reclaim::Nothing;
  // With 4096-byte pages, normal mode asks for 16 MiB / 4096 = 4096 pages and extra mode for
  // 16384. The divisor is at least 512, because only figures that passed valid() get here.
  o.incremental_pages = static_cast<int>(t.incremental_amount / f.page_size);
  char sql[64];
  std::snprintf(sql, sizeof sql, "PRAGMA incremental_vacuum(%d);", o.incremental_pages);
  exec(db, sql);  // a busy database simply keeps its free pages until next time
  return Reclaim::Incremental;
}

}  // namespace

bool optimise_database(std::string_view path, bool extra, DbOutcome* outcome) {
  DbOutcome local;
  DbOutcome& o = outcome ? *outcome : local;
  o = DbOutcome{};
  const Thresholds& t = thresholds(extra);
  const std::string host = paths::host(path);
  Db db = open_app_database(host);
  if (!db) return false;
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return false;
  const bool window = in_window(t, st.st_size);

  PageFigures f;
  const Figures got = read_page_figures(db.get(), window, f);
  if (got == Figures::Failed) return false;
  VacuumReason why = VacuumReason::Trigger;
  // NothingFree leaves the choice at Nothing, yet the optimize and checkpoint steps below still
  // run.
  if (got == Figures::Read) o.chosen = decide(db.get(), f, window, extra, o, why);
  if (o.chosen == Reclaim::FullVacuum) {
    // This connection has to close first: exclusive_vacuum opens its own and asks for an exclusive
    // lock, which another open connection can deny.
    db.reset();
    o.vacuum = exclusive_vacuum(host, window, why, t);
    db = open_app_database(host);
    if (!db) return false;
  }
  o.optimized = exec(db.get(), "PRAGMA optimize=0x10002;");
  // The checkpoint's result is not looked at, so a log that could not be truncated does not change
  // the return value.
  sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return o.optimized;
}

int process_databases(const std::vector<Candidate>& candidates, bool extra) {
  std::atomic<int> done{0};
  for_each_item(
      static_cast<int>(candidates.size()),
      [&](int i) {
        const Candidate& c = candidates[static_cast<size_t>(i)];
        if (still_the_same_file(c) && optimise_database(c.path, extra))
          done.fetch_add(1, std::memory_order_relaxed);
      },
      [] { return g_cancel.load(std::memory_order_relaxed); });
  return done.load();
}

int DbOptimizer::run() {
  const std::vector<std::string> roots(std::begin(paths::kDatabaseRoots),
                                       std::end(paths::kDatabaseRoots));
  return process_databases(find_databases(roots), extra_);
}

}  // namespace tidyd::dbopt
