// The database task: finds the SQLite databases apps keep and compacts those worth it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "dbopt/exclusive_vacuum.h"

namespace tidyd::dbopt {

// A database found by the walk, with the identity it had then.
struct Candidate {
  std::string path;  // device path
  dev_t dev = 0;
  ino_t ino = 0;
};

enum class Reclaim { Nothing, Incremental, FullVacuum };

// What optimise_database decided and did, for the caller that wants to know.
struct DbOutcome {
  Reclaim chosen = Reclaim::Nothing;
  int incremental_pages = 0;     // when Incremental
  Vacuum vacuum = Vacuum::NotRun;
  bool optimized = false;        // "PRAGMA optimize" succeeded
};

// Walks the roots (device-path patterns, "*" resolved per directory level) on up to 4 workers
// and returns every SQLite database with a single link, sorted by path; a file reached by two
// paths is listed once, under the first.
std::vector<Candidate> find_databases(const std::vector<std::string>& roots);

// Reclaims what the database's figures call for, then refreshes the planner statistics and
// truncates the write-ahead log. True when it was processed and "PRAGMA optimize" succeeded.
bool optimise_database(std::string_view path, bool extra, DbOutcome* outcome = nullptr);

// Optimises every candidate that still is the file that was found (same identity, one link),
// on up to 4 workers. Returns how many succeeded; stops early when the task is cancelled.
int process_databases(const std::vector<Candidate>& candidates, bool extra);

// The whole task over the device's database roots; returns the number processed.
class DbOptimizer {
 public:
  explicit DbOptimizer(bool extra) : extra_(extra) {}
  int run();

 private:
  bool extra_;
};

}  // namespace tidyd::dbopt
