// Which app uid the user is looking at, learned from the top-app cpuset (inotify, on the memory
// thread) and from the platform's per-uid importance listener (on a platform thread). Both feed
// the same foreground uid and the same follow-ups of the freezer and the warm-up.
#pragma once

#include <atomic>
#include <cstddef>

namespace tidyd {

// Process-wide state shared across memory management; all atomics, updated by exchange.
extern std::atomic<int> g_foreground_uid;     // 0 until a foreground app was seen
extern std::atomic<int> g_warmup_target_uid;  // last foreground uid announced to the warm-up
extern std::atomic<bool> g_freeze_mode;       // published by the memory thread
extern std::atomic<bool> g_warmup_on;         // published by the memory thread with the warm-up

// What the tracker asks of the memory thread and of the warm-up; set by their owners before use.
// Unset hooks do nothing. Callable from any thread.
struct ForegroundHooks {
  void (*wake_memory)() = nullptr;          // the memory thread's wake()
  void (*wake_warmup)() = nullptr;          // wake the warm-up without a new target
  void (*notify_warmup)(int uid) = nullptr; // a managed uid came to the foreground
};
void set_foreground_hooks(const ForegroundHooks& hooks);

namespace foreground {

inline constexpr size_t kTopAppCap = 64;
inline constexpr size_t kCandidateCap = 16;

struct TopAppPids {
  int pids[kTopAppCap];
  size_t count = 0;
};

struct Selection {
  int uid = 0;
  int pid = 0;
  struct Candidate {
    int uid;
    int pid;  // the largest pid seen for the uid
  } candidates[kCandidateCap];
  size_t candidate_count = 0;
};

// --- the top-app cpuset -------------------------------------------------------------------------
size_t read_top_app_pids(int* out, size_t cap);
void read_top_app_pids(TopAppPids& out);
// Membership from a cache of at most 32 pids refreshed when older than 500 ms.
bool is_top_app_pid(int pid, long long now_ns);
// The largest top-app pid owned by uid; 0 when none or uid < 10000.
int top_app_pid_of_uid(int uid);

// --- foreground selection -----------------------------------------------------------------------
// Lowest importance wins, then the lower oom_score_adj; protected-from-foreground and
// background (oom_score_adj >= 201) pids never win.
Selection select_foreground(const int* pids, size_t count, int proc_fd);
int current_foreground(int proc_fd);

// --- the watch on the memory thread ------------------------------------------------------------
// Installs the inotify watch on the top-app list and adds it to `epoll_fd` for readability.
// Returns the watch descriptor (owned by the tracker) or -1 when no watch could be made.
int watch_top_app(int epoll_fd);
void unwatch_top_app();
int top_app_watch_fd();
// Reads the watch descriptor empty (non-blocking).
void drain_top_app_watch();
// The top-app list changed: thaw the new foreground, queue checks of the old one, revalidate.
void on_top_app_changed(int proc_fd);

// --- the platform's importance listener ---------------------------------------------------------
// Loads the platform library and registers the callback; false when it is missing (foreground
// tracking then rests on the top-app watch alone).
bool register_importance_listener();
void unregister_importance_listener();
bool importance_listener_registered();
// The per-uid importance query of the listener library; 100000 when it is missing or says < 1.
int uid_importance(int uid);
// The callback body, for the platform thread (and tests that drive it directly).
void on_uid_importance(int uid, int importance, void* cookie);

// The hooks, as the tracker calls them (nothing when unset).
void wake_memory_thread();
void wake_warmup();
void announce_to_warmup(int uid);  // managed uids only

// Test seam: unregister the listener and unload its libraries.
void unload_listener_for_test();
// Test seam: forget the caches and the watch; unregister and unload the listener.
void reset_for_test();

}  // namespace foreground
}  // namespace tidyd
