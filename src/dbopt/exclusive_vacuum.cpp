#include "dbopt/exclusive_vacuum.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <mutex>

#include "dbopt/page_figures.h"
#include "sqlite/sqlite_db.h"
#include "dbopt/table_checks.h"
#include "dbopt/vacuum_guard.h"

namespace tidyd::dbopt {

using namespace sqlite;
namespace {

// VACUUM needs room for a copy of the database and for its journal.
bool room_for_vacuum(const std::string& host_path, int64_t db_bytes) {
  struct statfs fs;
  if (statfs(host_path.c_str(), &fs) != 0) return false;
  const int64_t block = fs.f_frsize > 0 ? static_cast<int64_t>(fs.f_frsize)
                                        : static_cast<int64_t>(fs.f_bsize);
  if (block <= 0) return false;
  const int64_t need = (db_bytes * 2 + block - 1) / block;
  return static_cast<int64_t>(fs.f_bavail) >= need;
}

std::mutex& vacuum_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Vacuum exclusive_vacuum(const std::string& host_path, bool window, VacuumReason why,
                        const Thresholds& t) {
  std::lock_guard<std::mutex> one_at_a_time(vacuum_mutex());
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0) return Vacuum::Busy;
  // The app's busy time-out is shorter than the lock of a large VACUUM.
  if (st.st_size > kBusyVacuumMaxBytes && owner_running(static_cast<long>(st.st_uid))) return Vacuum::AppRunning;
  use_own_temp_dir();
  Db db = open_app_database(host_path);
  if (!db) return Vacuum::Busy;
  // The rebuilt copy goes to memory when it is small enough, which spares writing the database
  // once more; a larger one goes to the daemon's temporary directory. A larger cache saves spills
  // while copying back. (Both must be set before the transaction.)
  if (st.st_size <= kVacuumInMemoryMax && !exec(db.get(), "PRAGMA temp_store=MEMORY;")) return Vacuum::Failed;
  exec(db.get(), "PRAGMA cache_size=-8192;");
  // The exclusive lock stays with this connection until it closes, so nothing the app writes
  // can slip in between the checks below and the VACUUM.
  if (!exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;")) return Vacuum::Busy;
  PageFigures f;
  if (read_page_figures(db.get(), window, f) != Figures::Read) return Vacuum::NotWorth;
  if (!room_for_vacuum(host_path, f.bytes())) return Vacuum::NoSpace;
  if (!rowids_survive_vacuum(db.get())) return Vacuum::Unsafe;
  if (!full_vacuum_trigger(f, t) &&
      !(why == VacuumReason::TableEstimate && table_estimate_passes(db.get(), f, t)))
    return Vacuum::NotWorth;
  return exec(db.get(), "COMMIT; VACUUM;") ? Vacuum::Done : Vacuum::Failed;
}

}  // namespace tidyd::dbopt
