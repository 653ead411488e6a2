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
#include "storage/recycle_domain.h"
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

constexpr const char* kSql[static_cast<int>(Sql::Count_)] = {
    "INSERT OR REPLACE INTO item(id,pkg,origin,bytes,ts,is_dir,expire) VALUES(?,?,?,?,?,?,?)",
    "INSERT OR IGNORE INTO item(id,pkg,origin,bytes,ts,is_dir,expire) VALUES(?,?,?,?,?,?,?)",
    "SELECT id, origin FROM item WHERE expire<=?",
    "DELETE FROM item WHERE expire<=?",
    "SELECT id, origin FROM item WHERE pkg=? AND expire>?",
    "DELETE FROM item WHERE id=?",
    "SELECT id, origin FROM item WHERE pkg=?",
    "DELETE FROM item WHERE pkg=?",
    ("SELECT pkg, COUNT(*), SUM(bytes), MIN(expire) FROM item WHERE expire>? GROUP BY pkg ORDER BY "
     "pkg COLLATE NOCASE"),
};

struct Store {
  std::mutex mu;
  sqlite::Db db;
  sqlite::Stmt stmts[static_cast<int>(Sql::Count_)];
  bool swept = false;
  long long last_sweep = 0;
};

Store& the_store() {
  static Store s;
  return s;
}

std::atomic<long long (*)()> g_clock{nullptr};
std::atomic<uint32_t> g_id_counter{0};
std::atomic<bool> g_replay_due{false};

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

enum class Opened { Ok, Broken, Unavailable };

// Broken: the file is there but is no sound database (SQLite says so, or its check finds damage).
Opened check_database(sqlite3* db) {
  int64_t v = 0;
  if (!sqlite::query_int(db, "PRAGMA user_version", v)) {
    int rc = sqlite3_errcode(db) & 0xff;
    return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT ? Opened::Broken : Opened::Unavailable;
  }
  sqlite::Stmt check = sqlite::prepare(db, "PRAGMA quick_check");
  if (!check || sqlite3_step(check.get()) != SQLITE_ROW) {
    int rc = sqlite3_errcode(db) & 0xff;
    return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT ? Opened::Broken : Opened::Unavailable;
  }
  return sqlite::column_text(check.get(), 0) == "ok" ? Opened::Ok : Opened::Broken;
}

bool upgrade_schema(sqlite3* db) {
  int64_t v = 0;
  if (!sqlite::query_int(db, "PRAGMA user_version", v)) return false;
  if (v > 0) return true;
  sqlite::exec(db, kSchema);
  sqlite::exec(db, "ALTER TABLE item ADD COLUMN expire INTEGER;");
  sqlite::exec(db, "UPDATE item SET expire=ts+172800 WHERE IFNULL(expire,0)=0 AND IFNULL(ts,0)>0;");
  // Again: on a table of an older release the expiry index could only be made after the ALTER.
  if (!sqlite::exec(db, kSchema)) return false;
  sqlite::exec(db, "PRAGMA user_version=1");
  return true;
}

Opened open_db(sqlite::Db& out) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  sqlite::Db db = sqlite::open(paths::host(paths::kRecycleDb), flags);
  if (!db || sqlite3_db_readonly(db.get(), "main") != 0) return Opened::Unavailable;
  sqlite3_busy_timeout(db.get(), 2000);
  sqlite::exec(db.get(), kPragmas);
  Opened o = check_database(db.get());
  if (o != Opened::Ok) return o;
  if (!upgrade_schema(db.get())) return Opened::Unavailable;
  out = std::move(db);
  return Opened::Ok;
}

// Renames the broken store and its journal files aside; the new name in `aside`.
bool move_broken_aside(std::string& aside) {
  aside = std::string(paths::kRecycleDbAsidePrefix) + std::to_string(wall_seconds());
  std::string from = paths::host(paths::kRecycleDb), to = paths::host(aside);
  if (rename(from.c_str(), to.c_str()) != 0) return false;
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    rename((from + suffix).c_str(), (to + suffix).c_str());
  return true;
}

// Copies into `fresh` the rows a damaged store still gives (a table read in full can outlive a
// broken index), so their items stay listed, restorable and swept. Returns how many.
long long salvage_rows(sqlite3* fresh, const std::string& host_path) {
  sqlite::Db old = sqlite::open(host_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!old) return 0;
  sqlite::Stmt sel = sqlite::prepare(
      old.get(), "SELECT id,pkg,origin,bytes,ts,is_dir,expire FROM item NOT INDEXED");
  sqlite::Stmt ins = sqlite::prepare(
      fresh, "INSERT OR IGNORE INTO item(id,pkg,origin,bytes,ts,is_dir,expire) VALUES(?,?,?,?,?,?,?)");
  sqlite::Transaction tx(fresh);
  if (!sel || !ins || !tx.begun()) return 0;
  long long n = 0;
  while (sqlite3_step(sel.get()) == SQLITE_ROW) {
    std::string id = sqlite::column_text(sel.get(), 0);
    if (!valid_id(id)) continue;
    sqlite::rewind(ins.get());
    sqlite::bind_text(ins.get(), 1, id);
    std::string pkg = sqlite::column_text(sel.get(), 1), origin = sqlite::column_text(sel.get(), 2);
    sqlite::bind_text(ins.get(), 2, pkg);
    sqlite::bind_text(ins.get(), 3, origin);
    for (int c = 3; c < 7; ++c) sqlite3_bind_int64(ins.get(), c + 1, sqlite3_column_int64(sel.get(), c));
    if (sqlite3_step(ins.get()) == SQLITE_DONE) ++n;
  }
  return tx.commit() ? n : 0;
}

void sweep(StoreHandle& h, long long now) {
  sqlite3_stmt* sel = h.stmt(Sql::SelectExpired);
  if (!sel) return;
  sqlite3_bind_int64(sel, 1, now);
  bool any = false;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    any = true;
    std::string id = sqlite::column_text(sel, 0).substr(0, kIdLength);
    if (valid_id(id)) delete_item(id, sqlite::column_text(sel, 1));
  }
  sqlite3_reset(sel);
  if (!any) return;
  if (sqlite3_stmt* del = h.stmt(Sql::DeleteExpired)) {
    sqlite3_bind_int64(del, 1, now);
    sqlite3_step(del);
    sqlite3_reset(del);
  }
}

// First use: the bin's directory, the older bin moved in, the database opened (a broken one
// replaced), the journals of dead batches recorded.
bool open_store_db(Store& s, std::string* why) {
  Fd bin = make_dirs_open(paths::kRecycleDir, 0700);
  if (bin) migrate_old_bin(bin.get());
  Opened o = open_db(s.db);
  if (o == Opened::Broken) {
    std::string aside;
    bool moved = move_broken_aside(aside);
    long long saved = -1;
    if (moved) {
      sqlite::Db fresh;  // the next run finds a new store, with every row the old one still gives
      if (open_db(fresh) == Opened::Ok) saved = salvage_rows(fresh.get(), paths::host(aside));
    }
    if (why) {
      *why = moved ? "数据库已损坏，已移至 " + aside + " 并新建" : "数据库已损坏且无法移开";
      if (saved > 0) *why += "，找回 " + std::to_string(saved) + " 条记录";
    }
    return false;
  }
  if (o != Opened::Ok) {
    if (why) *why = "数据库无法打开或不可写";
    return false;
  }
  g_replay_due.store(true);
  return true;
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

bool insert_item(sqlite3_stmt* st, std::string_view id, std::string_view pkg,
                 std::string_view origin, long long bytes, long long ts, bool is_dir) {
  sqlite3_reset(st);
  sqlite::bind_text(st, 1, id);
  sqlite::bind_text(st, 2, pkg);
  sqlite::bind_text(st, 3, origin);
  sqlite3_bind_int64(st, 4, bytes);
  sqlite3_bind_int64(st, 5, ts);
  sqlite3_bind_int(st, 6, is_dir ? 1 : 0);
  sqlite3_bind_int64(st, 7, ts + kKeepSeconds);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

sqlite3_stmt* StoreHandle::stmt(Sql which) {
  sqlite::Stmt& st = the_store().stmts[static_cast<int>(which)];
  if (!st) {
    st = sqlite::prepare_persistent(db_, kSql[static_cast<int>(which)]);
    return st.get();
  }
  sqlite::rewind(st.get());
  return st.get();
}

bool StoreHandle::exec(const char* sql) { return sqlite::exec(db_, sql); }

void StoreHandle::replay_journals() {
  g_replay_due.store(false);
  recycle::replay_journals(*this);
}

void request_replay() { g_replay_due.store(true); }

StoreHandle acquire_store(std::string* why) {
  Store& s = the_store();
  StoreHandle h;
  h.lock_ = std::unique_lock<std::mutex>(s.mu);
  if (!s.db && !open_store_db(s, why)) return StoreHandle();
  h.db_ = s.db.get();
  if (g_replay_due.load()) h.replay_journals();
  long long now = wall_seconds();
  if (!s.swept || now < s.last_sweep || now - s.last_sweep >= kSweepEvery) {
    sweep(h, now);
    s.swept = true;
    s.last_sweep = now;
  }
  return h;
}

void reset_store() {
  Store& s = the_store();
  std::lock_guard<std::mutex> lock(s.mu);
  for (sqlite::Stmt& st : s.stmts) st.reset();
  s.db.reset();
  s.swept = false;
  s.last_sweep = 0;
}

}  // namespace tidyd::recycle
