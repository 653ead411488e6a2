#include "dbopt/vacuum_guard.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/services.h"

namespace tidyd::dbopt {
namespace {

bool uid_in_proc(unsigned uid) {
  Fd proc(open_dir_at(AT_FDCWD, paths::host("/proc").c_str(), false));
  if (!proc) return true;  // cannot tell: as if it ran
  DirReader reader(proc.get());
  DirEntry e;
  while (reader.next(e)) {
    if (e.name[0] < '1' || e.name[0] > '9') continue;
    struct stat st;
    if (fstatat(proc.get(), e.name, &st, 0) == 0 && st.st_uid == uid) return true;
  }
  return false;
}

}  // namespace

bool use_own_temp_dir() {
  const std::string dir = paths::host(paths::kSqliteTempDir);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // SQLite reads the pointer whenever it makes a temporary file. On a device it is written once;
  // a new simulated device (a test) gets a new one, and the old text stays allocated because a
  // connection elsewhere may still be reading it.
  // The texts live as long as the process (nothing here ever frees SQLite's pointer: no
  // sqlite3_shutdown, no temp_store_directory pragma).
  static std::mutex mu;
  static std::deque<std::string> texts;
  std::lock_guard lk(mu);
  if (!sqlite3_temp_directory || dir != sqlite3_temp_directory) {
    texts.push_back(dir);
    sqlite3_temp_directory = texts.back().data();
  }
  return true;
}

long database_owner(const std::string& host_path) {
  struct stat st;
  return lstat(host_path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

bool owner_running(long uid) {
  if (uid < 0) return true;
  const ServiceHooks& h = service_hooks();
  if (h.uid_has_process) return h.uid_has_process(static_cast<unsigned>(uid));
  return uid_in_proc(static_cast<unsigned>(uid));
}

}  // namespace tidyd::dbopt
