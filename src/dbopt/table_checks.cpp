#include "dbopt/table_checks.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "sqlite/sqlite_db.h"

namespace tidyd::dbopt {

using namespace sqlite;

bool tables_look_fragmented(sqlite3* db) {
  // With 4096-byte pages the largest payload may be 4096/4-32 = 992 bytes, and 64 sampled leaves
  // (262144 bytes) must hold under 131072 bytes in use. Tables with fewer than 32 leaves do not
  // count.
  Stmt s = prepare(db,
                   "SELECT 1 FROM temp.pragma_table_list() AS t WHERE t.schema='main' AND "
                   "t.type='table' AND t.name NOT GLOB 'sqlite_*' AND (SELECT count(*)>=32 AND "
                   "sum(pgsize-unused)*2<sum(pgsize) AND max(mx_payload)<=min(pgsize)/4-32 FROM "
                   "(SELECT pgsize, unused, mx_payload FROM temp.dbstat('main') WHERE "
                   "name=t.name AND pagetype='leaf' LIMIT 64)) LIMIT 1");
  return s && sqlite3_step(s.get()) == SQLITE_ROW;
}

namespace {

// Android's database helper gives every app database this one-row table of the locale, without
// INTEGER PRIMARY KEY; no app refers to its rowid. Exactly this shape counts as safe.
constexpr const char* kLocaleTable =
    "(t.name='android_metadata' AND t.type='table' AND t.wr=0 AND t.ncol=1 AND EXISTS(SELECT 1 FROM "
    "temp.pragma_table_xinfo(t.name,'main') AS c WHERE c.name='locale' AND c.type='TEXT' COLLATE NOCASE) AND "
    "(SELECT count(*) FROM temp.pragma_table_xinfo(t.name,'main'))=1)";

bool locale_table_holds_one_row_at_most(sqlite3* db) {
  int64_t shaped = 0;
  const std::string find = std::string("SELECT EXISTS(SELECT 1 FROM temp.pragma_table_list() AS t WHERE t.schema='main' AND ") +
                           kLocaleTable + ")";
  if (!query_int(db, find.c_str(), shaped)) return false;
  // Without a table of that shape there is nothing to count, and the query below would fail to
  // prepare if the table were missing.
  if (shaped == 0) return true;
  int64_t rows = 0;
  // LIMIT 2 ends the scan early: two rows already settle the answer.
  return query_int(db, "SELECT count(*) FROM (SELECT 1 FROM main.android_metadata LIMIT 2)", rows) && rows <= 1;
}

}  // namespace

bool rowids_survive_vacuum(sqlite3* db) {
  int64_t safe = 0;
  // WITHOUT ROWID tables (wr=1) pass because they have no rowids. A primary key listed with its
  // own index (origin 'pk'), such as a composite key, is no alias of the rowid, so even an INTEGER
  // first column does not help there.
  const std::string sql =
      std::string("SELECT NOT EXISTS(SELECT 1 FROM temp.pragma_table_list() AS t WHERE "
                  "t.schema='main' AND t.type<>'view' AND t.name NOT GLOB 'sqlite_*' AND NOT ") +
      kLocaleTable +
      " AND (t.type<>'table' OR (t.wr=0 AND (NOT EXISTS(SELECT 1 FROM "
      "temp.pragma_table_xinfo(t.name,'main') AS c WHERE c.pk=1 AND "
      "c.type='INTEGER' COLLATE NOCASE) OR EXISTS(SELECT 1 FROM "
      "temp.pragma_index_list(t.name,'main') WHERE origin='pk')))))";
  return query_int(db, sql.c_str(), safe) && safe == 1 && locale_table_holds_one_row_at_most(db);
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
  // Example: 100 leaves of 4096 bytes with 163840 in use give 409600 - 234058 - 8192 = 167350.
  // Adding 6 before dividing by 7 rounds up, and the max keeps a well-filled table from cancelling
  // the gain of others.
  int64_t reclaimable = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const int64_t total = sqlite3_column_int64(s.get(), 0);
    const int64_t used = sqlite3_column_int64(s.get(), 1);
    if (sqlite3_column_int64(s.get(), 2) > small_payload) continue;
    // What the rebuilt table still needs, counted at a cautious 70 % page use, plus two pages.
    reclaimable += std::max<int64_t>(0, total - (10 * used + 6) / 7 - 2 * f.page_size);
  }
  // A loop ended by an error leaves a partial sum, hence the test for SQLITE_DONE. In normal mode
  // the 4 MiB floor decides up to 16 MiB; above that the 25 % share does.
  return rc == SQLITE_DONE && reclaimable >= t.estimate_bytes &&
         reclaimable * 100 >= size * t.estimate_share_percent;
}

}  // namespace tidyd::dbopt
