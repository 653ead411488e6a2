// Runs external programs from a path and an argument vector, never through a shell.
// Program paths and search directories are device paths, mapped here.
//
// A run succeeds only when the child exits normally with status 0. The child itself ends with
// 127 when no execve succeeded and with 126 when it cannot set up its descriptors or identity.
// Every child starts with default signal dispositions and an empty signal mask.
// Runs may happen on any thread and several at once; each waits only for its own child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"

namespace tidyd {

using Argv = std::vector<std::string>;  // argv[0] included

// How long a root-module install may run: it unpacks and runs the module's own installer.
inline constexpr int kInstallLimitMs = 300000;

// Process-wide: the pid of the supervised child now running (0 when none) and the cancel flag.
extern std::atomic<int> g_current_child;
extern std::atomic<bool> g_cancel;

// stdin inherited, stdout and stderr to /dev/null, the daemon's own environment, no time limit.
bool run_quiet(std::string_view path, const Argv& argv);
// As run_quiet, a bare name looked up on the daemon's PATH.
bool run_quiet_search(std::string_view name, const Argv& argv);
// As run_quiet; when the daemon is root and uid != -1, the child drops to that uid (and gid).
bool run_as(std::string_view path, const Argv& argv, int uid);

enum class Stderr { Null, Merge };
enum class Lookup { Path, Search };
// Captures stdout (and stderr when merged) into `out` up to `cap` bytes; the rest is read and
// dropped and the run still succeeds. `out` serves as text (c_str) and as a byte buffer.
bool run_capture(std::string_view program, const Argv& argv, std::string& out, size_t cap,
                 Lookup lookup = Lookup::Path, Stderr err = Stderr::Null);
// Runs and drains all output (only the exit status matters, the child must not block).
bool run_drain(std::string_view program, const Argv& argv, Lookup lookup = Lookup::Path);

// Fixed three-entry environment, own process group, init's mount namespace, stdin /dev/null,
// both outputs into `out` up to `cap`. Success needs exit 0 and at least one byte of output.
// seconds <= 0: no limit. Past the limit the whole process group is killed and the run fails.
bool run_timed(std::string_view program, const Argv& argv, bool search, std::string& out,
               size_t cap, int seconds);

// As run_timed with a 300 s limit, output dropped, registered as the current child so that the
// stop request can kill it, and killed when the cancel flag is set.
bool run_supervised(std::string_view program, const Argv& argv, bool search);

// The stop request: set the cancel flag and kill the supervised child's process group.
void runner_stop_request();

// Test seam: the time limit of run_supervised in seconds (300 on a device).
void runner_set_supervised_limit_for_test(int seconds);
// Test seam: without process descriptors the runner polls the child (kernels before 5.3).
void runner_use_pidfd_for_test(bool use);

// A child started without waiting for it (the notifier's broadcasts and app starts, a module
// install): its standard streams on /dev/null, the daemon's environment, a process group of its
// own. Waits are in milliseconds, so a caller keeps its own time windows.
struct BackgroundChild {
  pid_t pid = -1;
  Fd pidfd;         // empty where the kernel has no pidfd_open
  int status = -1;  // wait status once reaped; -1 while running or when unknown
  bool running() const { return pid > 0; }
};

// Starts `path` (a device path). False when it could not be started.
bool spawn_background(std::string_view path, const Argv& argv, BackgroundChild& out);

// Waits up to `timeout_ms` for the child to end and reaps it. True when it has ended (or there
// was no child); 0 only looks.
bool wait_background(BackgroundChild& child, int timeout_ms);

// SIGKILL to the child's process group and to the child, then up to 160 ms to reap it.
void kill_background(BackgroundChild& child);

// Waits up to `timeout_ms`, then kills the child if it is still running.
void finish_background(BackgroundChild& child, int timeout_ms);

// Hook run once per supervised run while the compile module's process scan is enabled: the
// first poll of the run that times out with no event calls it.
extern std::atomic<bool> g_compile_scan_enabled;
extern std::atomic<void (*)()> g_compile_scan_hook;

}  // namespace tidyd
