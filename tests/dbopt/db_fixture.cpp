#include "dbopt/db_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/log.h"
#include "core/paths.h"

namespace tidyd::test::db {
namespace {

struct Conn {
  explicit Conn(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db));
  }
  ~Conn() { sqlite3_close_v2(db); }
  void exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + msg);
    }
  }
  // Yields the first column of the first row, or -1 when the statement fails or returns no row.
  int64_t value(const std::string& sql) const {
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  sqlite3* db = nullptr;
};

// The recursive query yields x = 1 to count, and `values` may use x. The first row is produced
// before the limit is tested, so a count of 0 still inserts one row.
std::string rows_of(int64_t count, const std::string& table, const std::string& columns,
                    const std::string& values) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
         std::to_string(count) + ") INSERT INTO " + table + "(" + columns + ") SELECT " + values +
         " FROM c;";
}

// Takes the running hash and returns the next one, so calls can be chained over several buffers;
// zero bytes leave it unchanged.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A child keeps only its own pipe ends: an inherited end of another child's pipe would keep
// that pipe open after its owner closed it.
void close_other_fds(std::vector<int> keep) {
  // The gaps between kept descriptors are closed in ascending order, hence the sort: keeping 5 and
  // 8 closes 3-4, 6-7 and everything from 9 up. Standard input, output and error stay open.
  std::sort(keep.begin(), keep.end());
  unsigned next = 3;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
    next = static_cast<unsigned>(fd) + 1;
  }
  close_range(next, ~0u, 0);
}

// A failed write is dropped. On the writer's non-blocking progress pipe this means a full pipe
// loses a count instead of stalling the inserts.
void write_fd(int fd, const void* data, size_t n) {
  if (write(fd, data, n) != static_cast<ssize_t>(n)) {
  }
}

}  // namespace

// The variable must be set before the paths are reloaded from it. It belongs to the whole process,
// so only one DeviceRoot may be alive at a time.
DeviceRoot::DeviceRoot() {
  make_dirs(dir_.path() + std::string(paths::kDataDir));
  setenv("TIDYD_ROOT", dir_.path().c_str(), 1);
  paths::reload_from_env();
  log_reset_for_test();
}

// This body runs before dir_ is destroyed, so the mapping is dropped while the directory object
// still exists.
DeviceRoot::~DeviceRoot() {
  unsetenv("TIDYD_ROOT");
  paths::reload_from_env();
  log_reset_for_test();
}

std::string DeviceRoot::place(std::string_view device_path) const {
  std::string h = host(device_path);
  make_dirs(std::filesystem::path(h).parent_path().string());
  return h;
}

void build(const std::string& path, const Shape& s) {
  Conn c(path);
  c.exec("PRAGMA page_size=" + std::to_string(s.page_size) + "; PRAGMA auto_vacuum=" +
         std::to_string(s.auto_vacuum) + "; PRAGMA synchronous=OFF;");
  c.exec(s.wal ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=MEMORY;");
  c.exec("BEGIN;");
  c.exec(s.integer_key ? "CREATE TABLE keep(id INTEGER PRIMARY KEY, body BLOB);"
                       : "CREATE TABLE keep(id INT, body BLOB);");
  c.exec("CREATE TABLE app_log(id INTEGER PRIMARY KEY, at INTEGER, body BLOB);");
  if (s.android_metadata) c.exec("CREATE TABLE android_metadata (locale TEXT); INSERT INTO android_metadata VALUES('en_US');");
  const int64_t rows = s.live_bytes / s.row_bytes;
  c.exec(rows_of(rows, "keep", "id, body", "x, randomblob(" + std::to_string(s.row_bytes) + ")"));
  if (s.virtual_table) {
    c.exec("CREATE VIRTUAL TABLE notes USING fts5(body);");
    c.exec(rows_of(200, "notes", "body", "'note ' || x || ' about things'"));
  }
  if (s.free_bytes > 0) {
    // One row per page, so the dropped table frees close to free_bytes.
    c.exec("CREATE TABLE spill(id INTEGER PRIMARY KEY, body BLOB);");
    c.exec(rows_of(s.free_bytes / s.page_size, "spill", "body",
                   "randomblob(" + std::to_string(s.page_size - 200) + ")"));
  }
  c.exec("COMMIT;");
  if (s.deleted_tenths > 0)
    c.exec("DELETE FROM keep WHERE rowid % 10 < " + std::to_string(s.deleted_tenths) + ";");
  if (s.free_bytes > 0) c.exec("DROP TABLE spill;");
  if (s.extra_sql) c.exec(s.extra_sql);
  if (s.wal) c.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

Pages pages(const std::string& path) {
  Conn c(path, SQLITE_OPEN_READONLY);
  return {c.value("PRAGMA page_count;"), c.value("PRAGMA freelist_count;"),
          c.value("PRAGMA page_size;")};
}

int64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A sound database answers with the single row "ok", so the first row decides. A file that cannot
// be opened throws instead of returning false.
bool integrity_ok(const std::string& path) {
  Conn c(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(c.db, "PRAGMA integrity_check;", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") == 0;
  sqlite3_finalize(s);
  return ok;
}

Checksum checksum(const std::string& path) {
  Conn c(path, SQLITE_OPEN_READONLY);
  std::vector<std::pair<std::string, bool>> tables;  // name, has rowid
  sqlite3_stmt* s = nullptr;
  // Shadow tables are included because they hold the content of the virtual ones. `wr` marks
  // WITHOUT ROWID tables, which have no rowid to select.
  sqlite3_prepare_v2(c.db,
                     "SELECT name, wr FROM pragma_table_list WHERE schema='main' AND type IN "
                     "('table','shadow') AND name NOT LIKE 'sqlite_%'",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        sqlite3_column_int(s, 1) == 0);
  sqlite3_finalize(s);
  Checksum out;
  for (const auto& [name, rowid] : tables) {
    std::string sql = std::string("SELECT ") + (rowid ? "rowid, " : "") + "* FROM \"" + name + "\"";
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql);
    int64_t count = 0;
    uint64_t sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      uint64_t h = 1469598103934665603ull;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // The type is read before sqlite3_column_blob can convert the value, and it is hashed too:
        // integer 1 and text '1' would otherwise give the same bytes.
        const int type = sqlite3_column_type(s, i);
        h = fnv(h, &type, sizeof type);
        const void* blob = sqlite3_column_blob(s, i);
        h = fnv(h, blob, static_cast<size_t>(sqlite3_column_bytes(s, i)));
      }
      // Adding the row hashes makes the order irrelevant, and unlike XOR it does not let two
      // identical rows cancel out.
      sum += h;
      ++count;
    }
    sqlite3_finalize(s);
    out[name] = {count, sum};
  }
  return out;
}

uint64_t file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 16);
  uint64_t h = 1469598103934665603ull;
  // The last, short read fails but still delivers bytes, which gcount picks up: 70000 bytes arrive
  // as 65536 and 4464.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    h = fnv(h, buf.data(), static_cast<size_t>(in.gcount()));
  return h;
}

// Returns only after the child has reported, so holding() is final by then and a test can check it
// at once.
LockHolder::LockHolder(const std::string& path) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close_other_fds({ready[1], release[0]});
    sqlite3* db = nullptr;
    char ok = 0;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) == SQLITE_OK)
      ok = 1;
    write_fd(ready[1], &ok, 1);
    char c;
    // Nothing is ever written to this pipe. The read returns 0 once the parent closes its end, and
    // the exit of the process then drops the lock.
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // The parent must close its copy first, or the read below would hang if the child died without
  // reporting.
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char ok = 0;
  holding_ = read(ready[0], &ok, 1) == 1 && ok == 1;
  close(ready[0]);
}

LockHolder::~LockHolder() {
  // Closing the pipe tells the child to leave; waiting for it ensures that the lock is gone on
  // return.
  close(release_fd_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

Writer::Writer(const std::string& path) {
  int stop[2], result[2], progress[2];
  if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0 ||
      pipe2(progress, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close_other_fds({stop[0], result[1], progress[1]});
    fcntl(progress[1], F_SETFL, O_NONBLOCK);
    Result r;
    sqlite3* db = nullptr;
    sqlite3_stmt* ins = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 2500) != SQLITE_OK ||
        // Without fsync the app's own commits stay short on a busy test machine, so the
        // optimiser meets the database free often enough to get its work done.
        sqlite3_exec(db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO app_log(at, body) VALUES(?, randomblob(100))", -1,
                           &ins, nullptr) != SQLITE_OK) {
      r.errors = 1;
      r.first_error = sqlite3_errmsg(db);
    }
    struct pollfd p{stop[0], POLLIN, 0};
    // Polls for 1 ms per round. Closing the parent's end makes poll return non-zero through a
    // hang-up, which ends the loop, as does the first error.
    while (r.errors == 0 && poll(&p, 1, 0) == 0) {
      sqlite3_bind_int64(ins, 1, r.inserted);
      const int rc = sqlite3_step(ins);
      sqlite3_reset(ins);
      if (rc == SQLITE_DONE) {
        ++r.inserted;
        write_fd(progress[1], &r.inserted, sizeof r.inserted);
      } else {
        ++r.errors;
        r.first_error = sqlite3_errmsg(db);
      }
      usleep(2000);  // an app writes now and then, not in a tight loop
    }
    sqlite3_finalize(ins);
    sqlite3_close_v2(db);
    // The order of these three writes is the format that stop() reads back. The text comes last
    // because it has no length and runs to the end of the pipe.
    write_fd(result[1], &r.inserted, sizeof r.inserted);
    write_fd(result[1], &r.errors, sizeof r.errors);
    write_fd(result[1], r.first_error.data(), r.first_error.size());
    _exit(0);
  }
  close(stop[0]);
  close(result[1]);
  close(progress[1]);
  stop_fd_ = stop[1];
  result_fd_ = result[0];
  progress_fd_ = progress[0];
}

// Each message is the running total, not a step, so reading continues until one reaches `rows`.
// The read blocks; end of file means that the child has gone. Call it before stop(), which closes
// the descriptor.
bool Writer::wait_for(int64_t rows) {
  int64_t seen = 0;
  while (seen < rows)
    if (read(progress_fd_, &seen, sizeof seen) != sizeof seen) return false;
  return true;
}

// Later calls return the stored result, so the destructor may call this again after a test has.
// The first call waits for an insert in progress, which can take as long as the busy timeout.
Writer::Result Writer::stop() {
  if (stopped_) return result_;
  stopped_ = true;
  close(stop_fd_);
  // Drain progress so the writer never blocks on it, then read the result.
  fcntl(progress_fd_, F_SETFL, O_NONBLOCK);
  int64_t ignored;
  while (read(progress_fd_, &ignored, sizeof ignored) > 0) {
  }
  if (read(result_fd_, &result_.inserted, sizeof result_.inserted) != sizeof result_.inserted ||
      read(result_fd_, &result_.errors, sizeof result_.errors) != sizeof result_.errors) {
    result_.errors = -1;
    result_.first_error = "writer died";
  }
  char msg[512];
  ssize_t n = read(result_fd_, msg, sizeof msg);
  if (n > 0) result_.first_error.assign(msg, static_cast<size_t>(n));
  close(result_fd_);
  close(progress_fd_);
  waitpid(pid_, nullptr, 0);
  return result_;
}

Writer::~Writer() { stop(); }

}  // namespace tidyd::test::db
