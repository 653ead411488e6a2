// Children the notifier starts without waiting for them: the progress broadcast and the app's
// start commands, which must never hold a notification beyond their own time windows.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/command_runner.h"
#include "core/fd.h"

namespace tidyd {

struct BackgroundChild {
  pid_t pid = -1;
  Fd pidfd;        // empty where the kernel has no pidfd_open
  int status = -1;  // wait status once reaped; -1 while running or when unknown
  bool running() const { return pid > 0; }
};

// Starts `path` (a device path) with its standard streams on /dev/null, in a new process group
// of its own. False when it could not be started.
bool spawn_background(std::string_view path, const Argv& argv, BackgroundChild& out);

// Waits up to `timeout_ms` for the child to end and reaps it. True when it has ended (or there
// was no child); 0 only looks.
bool wait_background(BackgroundChild& child, int timeout_ms);

// SIGKILL to the child's process group and to the child, then up to 160 ms to reap it.
void kill_background(BackgroundChild& child);

// Waits up to `timeout_ms`, then kills the child if it is still running.
void finish_background(BackgroundChild& child, int timeout_ms);

}  // namespace tidyd
