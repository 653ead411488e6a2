// The one way the daemon talks to SQLite: owning holders for connections and statements, a
// transaction that rolls back unless committed, and the few helpers every user needs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tidyd::sqlite {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Opens `host_path` with `flags`; null when SQLite refuses it.
Db open(const std::string& host_path, int flags);

// Opens an existing database read-write (never creating it, never through a symbolic link), with
// a private cache, without SQLite's mutexes and without a busy handler, so a lock held by the
// app fails at once. Null when it cannot be opened, when "main" is read-only, or when the
// schema cannot be made untrusted. `host_path` is already mapped.
Db open_app_database(const std::string& host_path);

Stmt prepare(sqlite3* db, const char* sql);
// For statements kept for the life of a connection.
Stmt prepare_persistent(sqlite3* db, const char* sql);

// Runs one or more statements; true on SQLITE_OK.
bool exec(sqlite3* db, const char* sql);

// Steps a one-row query and reads its first column; false when it yields no row or fails.
bool query_int(sqlite3* db, const char* sql, int64_t& out);

// Binding and reading text without terminators; a view bound so must outlive the step.
void bind_text(sqlite3_stmt* st, int index, std::string_view text);
std::string column_text(sqlite3_stmt* st, int index);

// Resets a statement and clears its bindings, for the next use of a cached one.
void rewind(sqlite3_stmt* st);

// "BEGIN IMMEDIATE" on construction; rolled back on destruction unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return begun_; }
  bool commit();

 private:
  sqlite3* db_;
  bool begun_ = false;
};

// Whether this SQLite has the dbstat table (the per-table page scans need it).
bool sqlite_has_dbstat();

}  // namespace tidyd::sqlite
