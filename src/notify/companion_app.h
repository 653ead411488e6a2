// The companion app as the notifier sees it: installed or not, its one-time grants, and bringing
// it up before a broadcast.
#pragma once

#include <atomic>

namespace tidyd::companion {

// The installed path exists; cached once it has been seen.
bool installed();

// The notification grants, once per process; concurrent callers wait for the first one.
void grant_once();

// Starts the app unless it was started in the last 4 s and its process runs, by up to three
// methods, each followed by a readiness wait. True when it started the app now.
bool ensure_running();

// Whether the app's main process runs (its command line is the package name).
bool process_running();

// Set after an acknowledged broadcast; cleared when one went unacknowledged.
extern std::atomic<bool> g_reachable;
// Set after a start; cleared with g_reachable so that the next notification starts the app anew.
extern std::atomic<bool> g_started;

// Test seam: forget the cached answers and the grant flag.
void reset_for_test();

}  // namespace tidyd::companion
