// The run watchdog of cleaning tasks run outside the daemon's loop (from a shell, say): a run
// that outlives it leaves one prepared line and ends the process with status 1.
#pragma once

#include <string_view>

namespace tidyd {

// Replaces any pending alarm. Does nothing once the event loop serves, or while disabled.
void arm_watchdog(std::string_view name, unsigned seconds);

// Test seam: a test binary running a task frame in-process must not be ended later.
void set_watchdog_enabled_for_test(bool enabled);

}  // namespace tidyd
