/*
 * Keeps the bin's SQLite database, one connection for the process, behind a mutex. acquire_store
 * returns a handle that carries the lock, so the connection and its cached statements serve one
 * holder at a time; a thread that already has a handle must not ask for another, or it deadlocks.
 * The first call creates the bin, takes over the old one, opens the database and replays left-over
 * journals, in that order. Later calls reuse the connection and now and then sweep out expired
 * items, until reset_store closes it.
 */
#include "storage/recycle_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/dir_reader.h"
#include "core/paths.h"
#include "storage/recycle_fs.h"
#include "storage/recycle_journal.h"

namespace tidyd::recycle {
namespace {

// A journal kept on disk (WAL) rather than in memory: a daemon killed during a commit must not
// leave a corrupt database, which would strand every item of the bin. NORMAL is safe with WAL.
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA temp_store=MEMORY;";
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS item(id TEXT PRIMARY KEY NOT NULL,pkg TEXT NOT NULL,origin TEXT "
    "NOT NULL,bytes INTEGER,ts INTEGER,is_dir INTEGER,expire INTEGER);CREATE INDEX IF NOT EXISTS "
    "item_pkg ON item(pkg);CREATE INDEX IF NOT EXISTS item_expire ON item(expire);";
// In seconds.
constexpr long long kSweepEvery = 60;

// Indexed by the value of Sql, so the order here must match the enum. An item whose expiry equals
// the current time already counts as expired: the sweep uses <= where restore and list use >.
constexpr const char* kSql[static_cast<int>(Sql::Count_)] = {
    "INSERT OR REPLACE INTO item(id,pkg,origin,bytes,ts,is_dir,expire) VALUES(?,?,?,?,?,?,?)",
    "INSERT OR IGNORE INTO item(id,pkg,origin,bytes,ts,is_dir,expire) VALUES(?,?,?,?,?,?,?)",
    "SELECT id FROM item WHERE expire<=?",
    "DELETE FROM item WHERE expire<=?",
    "SELECT id, origin FROM item WHERE pkg=? AND expire>?",
    "DELETE FROM item WHERE id=?",
    "SELECT id FROM item WHERE pkg=?",
    "DELETE FROM item WHERE pkg=?",
    "SELECT pkg, COUNT(*), SUM(bytes), MIN(expire) FROM item WHERE expire>? GROUP BY pkg ORDER BY "
    "pkg COLLATE NOCASE",
};

// Everything below `mu` is read and written with it held.
struct Store {
  std::mutex mu;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmts[static_cast<int>(Sql::Count_)] = {};
  bool swept = false;
  long long last_sweep = 0;
};

Store& the_store() {
  static Store s;
  return s;
}

// Null means the system clock.
std::atomic<long long (*)()> g_clock{nullptr};
std::atomic<uint32_t> g_id_counter{0};

// Moves the items of the bin an older release kept elsewhere; the old directory goes when
// everything moved.
void migrate_old_bin(int bin) {
  Fd old = open_dir_path(paths::kOldRecycleDir);
  if (!old) return;
  std::vector<std::string> names;
  DirReader reader(old.get());
  for (DirEntry e; reader.next(e);) names.emplace_back(e.name, e.length);
  // Any entry not fully moved, including one whose name the bin already has, keeps the old
  // directory, and the next opening of the store tries again.
  bool failed = reader.error() != 0;
  for (const std::string& n : names)
    if (move_entry(old.get(), n.c_str(), bin, n.c_str()) != MoveResult::Moved) failed = true;
  if (!failed) rmdir(paths::host(paths::kOldRecycleDir).c_str());
}

// False when the file cannot be read as a database at all.
bool user_version(sqlite3* db, int& v) {
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW;
  if (ok) v = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return ok;
}

// Version 0 is either a new file or an older table. On a new file the first kSchema makes
// everything and the ALTER fails on the existing column, which is ignored. On an older table the
// ALTER adds the column and the UPDATE fills it: ts 1000 gives expire 173800.
bool upgrade_schema(sqlite3* db) {
  int v = 0;
  if (!user_version(db, v)) return false;
  if (v > 0) return true;
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE item ADD COLUMN expire INTEGER;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "UPDATE item SET expire=ts+172800 WHERE IFNULL(expire,0)=0 AND IFNULL(ts,0)>0;",
               nullptr, nullptr, nullptr);
  // Again: on a table of an older release the expiry index could only be made after the ALTER.
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  // Set last, so an interrupted upgrade runs again; the UPDATE then skips rows that already have
  // an expiry.
  sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr);
  return true;
}

sqlite3* open_db() {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite may open a write-protected file read-only and still report success, hence the second
  // test. A failed open can also return a handle, which must be closed.
  if (sqlite3_open_v2(paths::host(paths::kRecycleDb).c_str(), &db, flags, nullptr) != SQLITE_OK ||
      sqlite3_db_readonly(db, "main") != 0) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr);
  if (!upgrade_schema(db)) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

// Deletes expired entries, then their rows. Both statements get the same `now`, so an item that
// expires in between does not lose its row while its entry stays.
void sweep(StoreHandle& h, long long now) {
  sqlite3_stmt* sel = h.stmt(Sql::SelectExpired);
  if (!sel) return;
  sqlite3_bind_int64(sel, 1, now);
  Fd bin;
  bool any = false;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    any = true;
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(sel, 0));
    if (!t || sqlite3_column_bytes(sel, 0) < static_cast<int>(kIdLength)) continue;
    std::string id(t, kIdLength);
    if (!valid_id(id)) continue;
    // The bin is opened only once there is something to delete.
    if (!bin) bin = open_dir_path(paths::kRecycleDir);
    if (bin) delete_entry(bin.get(), id.c_str());
  }
  sqlite3_reset(sel);
  if (!any) return;
  if (sqlite3_stmt* del = h.stmt(Sql::DeleteExpired)) {
    sqlite3_bind_int64(del, 1, now);
    sqlite3_step(del);
    sqlite3_reset(del);
  }
}

}  // namespace

long long wall_seconds() {
  if (auto fn = g_clock.load()) return fn();
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return ts.tv_sec;
}

void set_wall_clock(long long (*fn)()) { g_clock.store(fn); }

// 44 bits of time as 11 hex digits, then 20 bits of a counter as 5. Time 100 with counter 3 gives
// 0000000006400003. Ids of one second stay distinct within a process for 1048576 calls, after
// which the counter part repeats.
void make_id(long long ts, char out[kIdLength + 1]) {
  uint32_t c = g_id_counter.fetch_add(1, std::memory_order_relaxed);
  std::snprintf(out, kIdLength + 1, "%011llx%05x",
                static_cast<unsigned long long>(ts) & ((1ULL << 44) - 1), c & 0xFFFFFu);
}

// Admits lower-case hex only, so an accepted id holds no "/" or "." and a ".part" name is
// rejected.
bool valid_id(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Works with either insert statement, as both list the columns in this order. The texts are bound
// without a copy and must live until the step is done.
bool insert_item(sqlite3_stmt* st, std::string_view id, std::string_view pkg,
                 std::string_view origin, long long bytes, long long ts, bool is_dir) {
  auto text = [st](int i, std::string_view v) {
    sqlite3_bind_text(st, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  sqlite3_reset(st);
  text(1, id);
  text(2, pkg);
  text(3, origin);
  sqlite3_bind_int64(st, 4, bytes);
  sqlite3_bind_int64(st, 5, ts);
  sqlite3_bind_int(st, 6, is_dir ? 1 : 0);
  sqlite3_bind_int64(st, 7, ts + kKeepSeconds);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

// Each Sql value has one shared statement: asking for it again resets it and clears its bindings,
// so finish reading its rows first.
sqlite3_stmt* StoreHandle::stmt(Sql which) {
  Store& s = the_store();
  sqlite3_stmt*& st = s.stmts[static_cast<int>(which)];
  if (!st) {
    if (sqlite3_prepare_v3(db_, kSql[static_cast<int>(which)], -1, SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
    }
    return st;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return st;
}

bool StoreHandle::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

StoreHandle acquire_store() {
  Store& s = the_store();
  StoreHandle h;
  h.lock_ = std::unique_lock<std::mutex>(s.mu);
  if (!s.db) {
    Fd bin = make_dirs_open(paths::kRecycleDir, 0700);
    if (bin) migrate_old_bin(bin.get());
    s.db = open_db();
    // Returning an empty handle releases the lock with `h`, and the next call tries to open again.
    if (!s.db) return StoreHandle();
    // Set before the replay, which already runs statements through `h`.
    h.db_ = s.db;
    if (bin) replay_journals(h, bin.get());
  }
  h.db_ = s.db;
  long long now = wall_seconds();
  // Also sweeps when the clock was set back, which would otherwise put off the next sweep. After
  // one at 1000, a call at 1059 does not sweep and one at 1060 does.
  if (!s.swept || now < s.last_sweep || now - s.last_sweep >= kSweepEvery) {
    sweep(h, now);
    s.swept = true;
    s.last_sweep = now;
  }
  return h;
}

// Statements are finalized before their connection closes. Calling this while holding a handle
// would deadlock.
void reset_store() {
  Store& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  for (sqlite3_stmt*& st : s.stmts) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  sqlite3_close_v2(s.db);
  s.db = nullptr;
  s.swept = false;
  s.last_sweep = 0;
}

}  // namespace tidyd::recycle
