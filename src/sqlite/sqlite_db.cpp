#include "sqlite/sqlite_db.h"

namespace tidyd::sqlite {

Db open(const std::string& host_path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(host_path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return nullptr;
  return db;
}

Db open_app_database(const std::string& host_path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  Db db = open(host_path, flags);
  if (!db) return nullptr;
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

namespace {

Stmt prepare_with(sqlite3* db, const char* sql, unsigned flags) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, flags, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return Stmt(s);
}

}  // namespace

Stmt prepare(sqlite3* db, const char* sql) { return prepare_with(db, sql, 0); }

Stmt prepare_persistent(sqlite3* db, const char* sql) {
  return prepare_with(db, sql, SQLITE_PREPARE_PERSISTENT);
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

void bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  sqlite3_bind_text(st, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                    SQLITE_STATIC);
}

std::string column_text(sqlite3_stmt* st, int index) {
  const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, index))) : std::string();
}

void rewind(sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

Transaction::Transaction(sqlite3* db) : db_(db) { begun_ = db && exec(db, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (begun_) exec(db_, "ROLLBACK");
}

bool Transaction::commit() {
  if (!begun_ || !exec(db_, "COMMIT")) return false;
  begun_ = false;
  return true;
}

bool sqlite_has_dbstat() {
  Db db = open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  return prepare(db.get(), "SELECT 1 FROM temp.dbstat('main') LIMIT 0") != nullptr;
}

}  // namespace tidyd::sqlite
