// The background compile thread: the check after a restart ("重启检查编译") and the automatic
// compile of newly installed apps ("自动编译"), which watches the system's package list file.
#pragma once

#include <string_view>

#include "compile/package_source.h"

namespace tidyd {

// Compiles (forced) each package of `now` that is not in `before` and passes the selection.
void compile_new_packages(int mode_code, std::string_view apps, bool accelerate, const PackageSnapshot& before,
                          const PackageSnapshot& now);

// Policy-thread hooks: prepare before the thread starts, body (runs until woken), wake (stop or
// reload: the body returns).
void compile_thread_prepare();
void compile_thread_body();
void compile_thread_wake();
// The thread is to end: a running automatic compile stops before its next package.
void compile_thread_stop();

// The policy supervisor's one-time start hook: the check after a restart is off from the start.
void compile_first_start();

// Test seams: the check after a restart may run again; the next body starts with no snapshot;
// the status poll interval used when no watch can be set (30 s on a device).
void compile_thread_reset_for_test();
void compile_thread_set_poll_ms_for_test(int ms);
// Test seam: no inotify watch, only the status poll.
void compile_thread_disable_watch_for_test(bool disable);
// Test seam: readings of the package list file taken so far.
int compile_thread_readings_for_test();

}  // namespace tidyd
