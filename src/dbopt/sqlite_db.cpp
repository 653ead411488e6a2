/*
 * Wraps the SQLite C calls in owning handles, so connections and statements are released on every
 * return path. Errors come back as null or false without the SQLite code, and callers cannot tell
 * a busy database from a broken one here.
 */
#include "dbopt/sqlite_db.h"

namespace tidyd::dbopt {

Db open_app_database(const std::string& host_path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(host_path.c_str(), &raw, flags, nullptr);
  // Ownership is taken before rc is checked, because sqlite3_open_v2 can hand back a handle even
  // when it fails, and that handle must still be closed.
  Db db(raw);
  if (rc != SQLITE_OK || !db) return nullptr;
  if (sqlite3_db_readonly(db.get(), "main") != 0) return nullptr;
  int applied = -1;
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied) != SQLITE_OK ||
      applied != 0)
    return nullptr;
  // The app's schema is not ours: refuse writes that could corrupt the file through it.
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, &applied) != SQLITE_OK)
    return nullptr;
  return db;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return Stmt(s);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool query_int(sqlite3* db, const char* sql, int64_t& out) {
  Stmt s = prepare(db, sql);
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return false;
  out = sqlite3_column_int64(s.get(), 0);
  return true;
}

bool sqlite_has_dbstat() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return false;
  // Preparing the statement is the whole test: it fails when dbstat is unknown, and no row is ever
  // stepped.
  return prepare(db.get(), "SELECT 1 FROM temp.dbstat('main') LIMIT 0") != nullptr;
}

}  // namespace tidyd::dbopt
