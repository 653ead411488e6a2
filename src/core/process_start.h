// The process-level steps of the daemon's start, each run once by the start-up sequence.
#pragma once

namespace tidyd {

// No core dumps and no ptrace attach by other users' processes, verified after the call so that
// a kernel that ignores it stops the start.
bool harden_process();

// Takes the single-instance lock (kept open for the process life) and writes the pid into it.
// False: another daemon runs, or the lock file cannot be made; the start must fail.
bool take_instance_lock();

// Blocks until the system reports boot completion and the storage path exists.
void wait_for_boot();

// Lets the calling thread run on every processor (the daemon may have been started pinned).
void widen_affinity();

}  // namespace tidyd
