#include "dbopt/page_figures.h"

#include "sqlite/sqlite_db.h"

namespace tidyd::dbopt {

using namespace sqlite;

Figures read_page_figures(sqlite3* db, bool in_window, PageFigures& out) {
  out = PageFigures{};
  if (!in_window) {
    int64_t freelist = 0;
    if (!query_int(db, "PRAGMA main.freelist_count;", freelist)) return Figures::Failed;
    if (freelist == 0) return Figures::NothingFree;
  }
  Stmt s = prepare(db,
                   "SELECT page_count, freelist_count, page_size, auto_vacuum FROM "
                   "temp.pragma_page_count(), temp.pragma_freelist_count(), "
                   "temp.pragma_page_size(), temp.pragma_auto_vacuum()");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return Figures::Failed;
  out.page_count = sqlite3_column_int64(s.get(), 0);
  out.freelist = sqlite3_column_int64(s.get(), 1);
  out.page_size = sqlite3_column_int64(s.get(), 2);
  out.auto_vacuum = sqlite3_column_int64(s.get(), 3);
  return out.valid() ? Figures::Read : Figures::Failed;
}

bool full_vacuum_trigger(const PageFigures& f, const Thresholds& t) {
  // Both limits must be met. In normal mode with 4096-byte pages, 256 free pages make exactly 1
  // MiB; they pass in a database of 3200 pages (25600 >= 25600) but not in one of 3201.
  return f.auto_vacuum == 0 && f.free_bytes() >= t.full_free_bytes &&
         f.freelist * 100 >= f.page_count * t.full_share_percent;
}

bool incremental_trigger(const PageFigures& f, const Thresholds& t) {
  return f.auto_vacuum == 2 && f.free_bytes() >= t.incremental_trigger;
}

}  // namespace tidyd::dbopt
