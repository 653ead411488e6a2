// What a full VACUUM needs from the device: a temporary directory for the copy of a large
// database, and knowing whether the app that owns the database is running (a long exclusive lock
// would outlast the app's busy time-out).
#pragma once

#include <sys/types.h>

#include <string>

namespace tidyd::dbopt {

// Makes the daemon's own temporary directory if it is missing and points SQLite's temporary
// files at it (the pointer is set once per process). False when the directory cannot be made.
bool use_own_temp_dir();

// The uid that owns the database file (its app); -1 when it cannot be read.
long database_owner(const std::string& host_path);

// Whether a process of `uid` runs: the daemon's process table when it filled the hook, else a
// scan of the owners of /proc's entries.
bool owner_running(long uid);

}  // namespace tidyd::dbopt
