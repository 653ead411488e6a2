// Runs external programs from a path and an argument vector, never through a shell.
// Program paths and search directories are device paths, mapped here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

using Argv = std::vector<std::string>;  // argv[0] included

// Process-wide: the pid of the supervised child now running (0 when none) and the cancel flag.
extern std::atomic<int> g_current_child;
extern std::atomic<bool> g_cancel;

bool run_quiet(std::string_view path, const Argv& argv);
bool run_quiet_search(std::string_view name, const Argv& argv);
bool run_as(std::string_view path, const Argv& argv, int uid);

enum class Stderr { Null, Merge };
enum class Lookup { Path, Search };
// Captures stdout (and stderr when merged) up to `cap` bytes; the rest is read and dropped.
bool run_capture(std::string_view program, const Argv& argv, std::string& out, size_t cap,
                 Lookup lookup = Lookup::Path, Stderr err = Stderr::Null);
// Runs and drains all output (only the exit status matters).
bool run_drain(std::string_view program, const Argv& argv, Lookup lookup = Lookup::Path);

// Fixed three-entry environment, own process group, stdin /dev/null, both outputs captured.
// Success needs exit 0 and at least one byte of output. seconds <= 0: no limit.
bool run_timed(std::string_view program, const Argv& argv, bool search, std::string& out,
               size_t cap, int seconds);

// As run_timed with a 300 s limit, output dropped, registered as the current child so that the
// stop request can kill it, and killed when the cancel flag is set.
bool run_supervised(std::string_view program, const Argv& argv, bool search);

// The stop request: set the cancel flag and kill the supervised child's process group.
void runner_stop_request();

// Test seam: the time limit of run_supervised in seconds (300 on a device).
void runner_set_supervised_limit_for_test(int seconds);

// Hook run once per supervised run while the compile module's process scan is enabled.
extern std::atomic<bool> g_compile_scan_enabled;
extern void (*g_compile_scan_hook)();

}  // namespace tidyd
