// The per-table checks that decide whether a full VACUUM is both worth it and harmless.
#pragma once

#include <sqlite3.h>

#include "dbopt/page_figures.h"
#include "dbopt/thresholds.h"

namespace tidyd::dbopt {

// Some ordinary table's first leaf pages (at most 64 sampled) are less than half used by small
// rows. Needs dbstat.
bool tables_look_fragmented(sqlite3* db);

// No virtual or shadow table, and every rowid table keys its rows by an INTEGER PRIMARY KEY, so
// that VACUUM cannot renumber rows the app refers to. The one exception is Android's locale table
// (android_metadata, its single TEXT column locale, at most one row).
bool rowids_survive_vacuum(sqlite3* db);

// The reclaimable bytes of the tables with small rows reach the estimate's threshold, in bytes
// and as a share of the database. Only for databases whose pages fill the mid-size window.
bool table_estimate_passes(sqlite3* db, const PageFigures& f, const Thresholds& t);

}  // namespace tidyd::dbopt
