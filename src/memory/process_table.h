// The thin layer through which memory management looks at processes and at the per-app cgroups.
// Nothing here keeps a list of processes: every caller takes a fresh look. All paths are device
// paths, mapped to host paths at the system call. No function throws; failures are return values
// with the neutral value of each reader (uid 0, kOomUnknown, empty name, count 0, false).
#pragma once

#include <functional>

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tidyd::process_table {

// Sentinels of the two oom_score_adj readers; callers compare against them.
inline constexpr int kOomUnknown = 100000;       // read_oom_score_adj
inline constexpr int kOomUnknownStrict = 1000;   // read_oom_score_adj_strict (warm-up)
inline constexpr int kOomMin = -1000;
inline constexpr int kOomMax = 1000;
inline constexpr bool oom_valid(int v) { return v >= kOomMin && v <= kOomMax; }

// Capacity of a uid cgroup directory path, terminator included.
inline constexpr size_t kUidDirCap = 192;
// Capacity of a display name (the short name file is read up to 191 bytes).
inline constexpr size_t kNameCap = 192;

// --- uid classes -----------------------------------------------------------------------------
inline constexpr int app_id(int uid) { return uid % 100000; }
inline constexpr bool is_app_uid(int uid) { return uid >= 0 && app_id(uid) >= 10000 && app_id(uid) <= 19999; }
inline constexpr bool is_isolated_uid(int uid) { return uid >= 0 && app_id(uid) >= 99000 && app_id(uid) <= 99999; }
inline constexpr bool is_listed_app_uid(int uid) { return is_app_uid(uid) || is_isolated_uid(uid); }
// Only these are ever frozen, thawed, killed or warmed up (secondary users fall outside).
inline constexpr bool is_managed_uid(int uid) { return uid >= 10000 && uid <= 98999; }

// --- descriptors -------------------------------------------------------------------------------
// Opens a directory read-only, close-on-exec, O_NOATIME while the kernel allows it. -1 on failure.
// The caller owns the descriptor (wrap it in Fd).
int open_dir(std::string_view device_path);
// The memory thread's shared /proc descriptor, opened on first use and kept. Passes running on
// other threads open their own with open_dir("/proc").
int proc_dir();

// --- per-process readers (proc_fd: an open /proc, or -1 for absolute paths) -----------------
int uid_of_pid(int pid, int proc_fd);               // 0 = unknown
int read_oom_score_adj(int pid, int proc_fd);       // kOomUnknown when unreadable
int read_oom_score_adj_strict(int pid);             // kOomUnknownStrict when unreadable
// Fills `out` (may be null) with the display name; returns whether the process is protected.
bool process_name(int pid, char* out, size_t cap);
// Shells, root tools and system user-interface processes are never frozen or killed.
bool is_protected_name(std::string_view text);
// Whether the pid's cgroup file shows it inside the daemon's freezer group.
bool has_freezer_marker(int pid);
// The second field of a per-process memory-statistics line ("statm") in MiB, 0 when not positive.
long resident_mib(const char* text, size_t length);
// resident_mib of "/proc/PID/statm" (0 when unreadable).
long resident_mib_of_pid(int pid, int proc_fd);

// --- pid lists and app cgroups ------------------------------------------------------------------
// Every run of decimal digits of a cgroup.procs-style file is a pid; pids below 2 are dropped.
size_t read_pid_list(std::string_view path, int* out, size_t cap);
// Chosen once per process among the candidate roots (the first holding a "uid_" entry).
const std::string& apps_cgroup_root();
// "<root>/uid_<uid>" into out; false for uid < 10000, no buffer, or a path that does not fit.
bool uid_cgroup_dir(int uid, char* out, size_t cap);
// The pids of a uid's cgroup: its "pid_N" entries, else its cgroup.procs.
size_t pids_of_uid(int uid, int* out, size_t cap);
// Calls fn(uid) for every "uid_N" group of the apps root whose N is a listed app uid.
void for_each_app_uid(const std::function<void(int uid)>& fn);

// --- moving pids --------------------------------------------------------------------------------
bool write_pid(int fd, int pid);                      // "PID\n" in one write, EINTR retried
bool write_pid_to(std::string_view path, int pid);    // opens write-only and write_pid
// Back into the app's own cgroup, else the apps root, else the cgroup root. True when a write took.
bool move_pid_to_uid_cgroup(int pid, int uid);

// The owner uid of a package's private data directory when it is a managed uid, else 0.
int uid_of_package(std::string_view package);

// Test seam: forget the chosen apps root and the shared /proc descriptor (a new simulated device).
void reset_for_test();

}  // namespace tidyd::process_table
