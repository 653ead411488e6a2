// Connections to app databases, opened so that nothing of the app's schema can act for us.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tidyd::dbopt {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Opens an existing database read-write (never creating it, never through a symbolic link), with
// a private cache, without SQLite's mutexes and without a busy handler, so a lock held by the
// app fails at once. Null when it cannot be opened, when "main" is read-only, or when the
// schema cannot be made untrusted. `host_path` is already mapped.
Db open_app_database(const std::string& host_path);

Stmt prepare(sqlite3* db, const char* sql);

// Runs one or more statements; true on SQLITE_OK.
bool exec(sqlite3* db, const char* sql);

// Steps a one-row query and reads its first column; false when it yields no row or fails.
bool query_int(sqlite3* db, const char* sql, int64_t& out);

// Whether this SQLite has the dbstat table (the per-table page scans need it).
bool sqlite_has_dbstat();

}  // namespace tidyd::dbopt
