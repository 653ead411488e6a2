// App databases for the optimiser's tests, built with SQLite itself, and the app processes that
// use them while the optimiser runs.
#pragma once

#include "support/own_mounts.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "support/test_support.h"

namespace tidyd::test::db {

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * 1024;

// A bare device for the optimiser: the path mapping points at a temporary directory that holds
// the daemon's data directory, for the life of the object.
class DeviceRoot {
 public:
  DeviceRoot();
  ~DeviceRoot();
  std::string host(std::string_view device_path) const { return dir_.path() + std::string(device_path); }
  // Creates the parent directories of a device path; returns its host path.
  std::string place(std::string_view device_path) const;

 private:
  TempDir dir_;
};

struct Shape {
  int64_t live_bytes = 1 * kMiB;  // rows of the table `keep`
  int row_bytes = 200;
  int page_size = 4096;
  int auto_vacuum = 0;            // 0 none, 1 full, 2 incremental
  bool wal = false;
  bool integer_key = true;        // false: `keep` is a rowid table without INTEGER PRIMARY KEY
  int64_t free_bytes = 0;         // about this much left on the freelist (a dropped table)
  int deleted_tenths = 0;         // rows deleted in place, every id % 10 below this: half-empty leaves
  bool virtual_table = false;     // an FTS5 table (with its shadow tables) beside `keep`
  // Android's database helper gives every app database its locale table (one row).
  bool android_metadata = true;
  const char* extra_sql = nullptr;  // run last
};

// Creates the database at a host path (its directory must exist). Every database also has the
// empty table `app_log` that the writer process fills, and unless the shape says otherwise the
// locale table `android_metadata` with its one row.
void build(const std::string& path, const Shape& shape);

struct Pages {
  int64_t page_count = -1;
  int64_t freelist = -1;
  int64_t page_size = -1;
  int64_t free_bytes() const { return freelist * page_size; }
};
Pages pages(const std::string& path);
int64_t file_size(const std::string& path);

// "PRAGMA integrity_check" answers "ok".
bool integrity_ok(const std::string& path);

// Per table (virtual ones aside): the row count and an order-independent digest of every row
// with its rowid, so a renumbered row shows as a change.
using Checksum = std::map<std::string, std::pair<int64_t, uint64_t>>;
Checksum checksum(const std::string& path);

// Digest of a file's bytes: shows that a database was left untouched.
uint64_t file_digest(const std::string& path);

// Another process that holds an exclusive lock on a database until destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

// An app process inserting rows into `app_log` with a busy timeout of 2,500 ms until stopped.
class Writer {
 public:
  explicit Writer(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  struct Result {
    int64_t inserted = 0;
    int64_t errors = 0;
    std::string first_error;
  };
  // Waits until the writer has inserted at least `rows` rows (false when it died first).
  bool wait_for(int64_t rows);
  Result stop();

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int result_fd_ = -1;
  int progress_fd_ = -1;
  bool stopped_ = false;
  Result result_;
};

}  // namespace tidyd::test::db
