// The recycle bin's store: one SQLite connection for the process, its cached statements, the
// expiry sweep and the replay of batches that a dead process left uncommitted. Every use goes
// through a StoreHandle, which holds the store mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sqlite/sqlite_db.h"

namespace tidyd::recycle {

inline constexpr long long kKeepSeconds = 172800;  // 48 hours
inline constexpr size_t kIdLength = 16;

// Realtime seconds (or the test clock); 0 when the clock cannot be read.
long long wall_seconds();
void set_wall_clock(long long (*fn)());

// A 16-character item id: 11 hex digits of the batch time, 5 of a process-wide counter.
void make_id(long long ts, char out[kIdLength + 1]);
// True for the names make_id produces: the only names the store turns into file operations.
bool valid_id(std::string_view id);

enum class Sql {
  Insert,         // a committed item
  InsertReplay,   // an item found in a dead batch's journal
  SelectExpired,  // id, origin
  DeleteExpired,
  SelectRestore,
  DeleteId,
  SelectPurge,    // id, origin
  DeletePurge,
  List,
  Count_,
};

// Binds one item to an insert (Sql::Insert or Sql::InsertReplay), expiring 48 hours after `ts`,
// and steps it. False when the row was not written.
bool insert_item(sqlite3_stmt* st, std::string_view id, std::string_view pkg,
                 std::string_view origin, long long bytes, long long ts, bool is_dir);

class StoreHandle {
 public:
  StoreHandle() = default;
  StoreHandle(StoreHandle&&) = default;
  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* db() const { return db_; }
  // The cached statement, reset with its bindings cleared; null when it cannot be prepared.
  sqlite3_stmt* stmt(Sql which);
  bool exec(const char* sql);
  // Records what batches left in their journals (a dead process's, or a commit that could not
  // record and could not put everything back).
  void replay_journals();

 private:
  friend StoreHandle acquire_store(std::string* why);
  std::unique_lock<std::mutex> lock_;
  sqlite3* db_ = nullptr;
};

// Takes the store mutex, opens the database on first use (creating the bin, moving in the older
// bin, replaying dead journals) and sweeps expired items at most once a minute. A handle that
// tests false holds no lock: the database cannot be used now, and `why` (when given) says why.
// A file that is not a sound database is moved aside (kept for recovery) and a new, empty store
// is created in its place, so only the acquisition that found it fails.
StoreHandle acquire_store(std::string* why = nullptr);

// A journal was left for the next acquisition to record.
void request_replay();

// Closes the connection and forgets the sweep (tests).
void reset_store();

}  // namespace tidyd::recycle
