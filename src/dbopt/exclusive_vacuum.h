// The full VACUUM: one at a time in the whole process, under an exclusive lock, after every
// check has been repeated on what the file holds now.
#pragma once

#include <string>

#include "dbopt/thresholds.h"

namespace tidyd::dbopt {

enum class VacuumReason { Trigger, TableEstimate };

enum class Vacuum {
  NotRun,        // no full vacuum was called for
  Done,
  Busy,          // the app holds the database (or it cannot be opened)
  NoSpace,       // less than twice the database free on its file system
  Unsafe,        // a table whose rows VACUUM could renumber
  NotWorth,      // the fresh figures no longer call for it
  Failed,        // VACUUM itself failed
  AppRunning,    // too large to lock while its app runs: left for a later run
};

// `host_path` is already mapped; `window` is the caller's mid-size test of the file.
Vacuum exclusive_vacuum(const std::string& host_path, bool window, VacuumReason why,
                        const Thresholds& t);

}  // namespace tidyd::dbopt
