#include "dbopt/table_checks.h"

#include <algorithm>
#include <cstdint>

#include "dbopt/sqlite_db.h"

namespace tidyd::dbopt {

bool tables_look_fragmented(sqlite3* db) {
  Stmt s = prepare(db,
                   "SELECT 1 FROM temp.pragma_table_list() AS t WHERE t.schema='main' AND "
                   "t.type='table' AND t.name NOT GLOB 'sqlite_*' AND (SELECT count(*)>=32 AND "
                   "sum(pgsize-unused)*2<sum(pgsize) AND max(mx_payload)<=min(pgsize)/4-32 FROM "
                   "(SELECT pgsize, unused, mx_payload FROM temp.dbstat('main') WHERE "
                   "name=t.name AND pagetype='leaf' LIMIT 64)) LIMIT 1");
  return s && sqlite3_step(s.get()) == SQLITE_ROW;
}

bool rowids_survive_vacuum(sqlite3* db) {
  int64_t safe = 0;
  // A primary key of several columns can also start with an INTEGER column, but it has an index of
  // origin 'pk', which a true rowid alias lacks; hence the second EXISTS. WITHOUT ROWID tables
  // (wr=1) pass, having no rowids to renumber.
  return query_int(db,
                   "SELECT NOT EXISTS(SELECT 1 FROM temp.pragma_table_list() AS t WHERE "
                   "t.schema='main' AND t.type<>'view' AND t.name NOT GLOB 'sqlite_*' AND "
                   "(t.type<>'table' OR (t.wr=0 AND (NOT EXISTS(SELECT 1 FROM "
                   "temp.pragma_table_xinfo(t.name,'main') AS c WHERE c.pk=1 AND "
                   "c.type='INTEGER' COLLATE NOCASE) OR EXISTS(SELECT 1 FROM "
                   "temp.pragma_index_list(t.name,'main') WHERE origin='pk')))))",
                   safe) &&
         safe == 1;
}

bool table_estimate_passes(sqlite3* db, const PageFigures& f, const Thresholds& t) {
  const int64_t size = f.bytes();
  if (!in_window(t, size)) return false;
  Stmt s = prepare(db,
                   "SELECT sum(pgsize), sum(pgsize-unused), max(mx_payload) FROM "
                   "temp.dbstat('main') WHERE pagetype='leaf' AND name IN (SELECT name FROM "
                   "temp.pragma_table_list() WHERE schema='main' AND type='table' AND name NOT "
                   "GLOB 'sqlite_*') GROUP BY name HAVING count(*)>=32");
  if (!s) return false;
  const int64_t small_payload = f.page_size / 4 - 32;
  int64_t reclaimable = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const int64_t total = sqlite3_column_int64(s.get(), 0);
    const int64_t used = sqlite3_column_int64(s.get(), 1);
    if (sqlite3_column_int64(s.get(), 2) > small_payload) continue;
    // What the rebuilt table still needs, counted at a cautious 70 % page use, plus two pages.
    reclaimable += std::max<int64_t>(0, total - (10 * used + 6) / 7 - 2 * f.page_size);
  }
  // Only SQLITE_DONE counts, so a scan broken off by an error cannot pass on a partial sum.
  return rc == SQLITE_DONE && reclaimable >= t.estimate_bytes &&
         reclaimable * 100 >= size * t.estimate_share_percent;
}

}  // namespace tidyd::dbopt
