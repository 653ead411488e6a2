// The platform's per-uid importance listener: loaded at run time, called back on a platform
// thread. Importance at most 100 is the foreground, above 200 not visible.
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "core/paths.h"
#include "memory/foreground_tracker.h"
#include "memory/freezer.h"
#include "memory/platform_library.h"
#include "memory/process_table.h"

namespace tidyd::foreground {
namespace {

using Callback = void (*)(uid_t uid, int32_t importance, void* cookie);
using AddFn = void* (*)(Callback cb, int32_t cutpoint, void* cookie);
using RemoveFn = void (*)(void* handle);
using QueryFn = int32_t (*)(uid_t uid);

constexpr int32_t kCutpoint = 200;

// Loaded libraries stay loaded for the life of the process: a platform thread may still be
// inside the callback after the unregistration returns.
struct Listener {
  std::mutex mu;
  bool binder_started = false;
  platform_library::Library binder, android;
  AddFn add = nullptr;
  RemoveFn remove = nullptr;
  std::atomic<QueryFn> query{nullptr};
  void* handle = nullptr;
};
Listener g_listener;

void callback(uid_t uid, int32_t importance, void* cookie) {
  on_uid_importance(static_cast<int>(uid), importance, cookie);
}

void load_locked() {
  if (!g_listener.binder_started) {
    g_listener.binder = platform_library::open(paths::kBinderLibrary);
    if (auto start = g_listener.binder.function<void (*)()>(paths::kBinderThreadPoolSymbol)) {
      start();
      g_listener.binder_started = true;
    }
  }
  if (!g_listener.android) {
    g_listener.android = platform_library::open_first({paths::kAndroidLibrary, paths::kAndroidLibraryFallback});
    g_listener.add = g_listener.android.function<AddFn>(paths::kImportanceAddSymbol);
    g_listener.remove = g_listener.android.function<RemoveFn>(paths::kImportanceRemoveSymbol);
    g_listener.query.store(g_listener.android.function<QueryFn>(paths::kImportanceQuerySymbol));
  }
}

// The displaced occupant of the pending-check slot is checked at once.
void put_pending(Freezer& fz, int uid, int other_than) {
  int displaced = fz.pending_check.exchange(uid);
  if (displaced != 0 && displaced != uid && displaced != other_than) fz.schedule_check(displaced, 0);
}

}  // namespace

bool register_importance_listener() {
  {
    std::lock_guard<std::mutex> lock(g_listener.mu);
    if (g_listener.handle) return true;
    load_locked();
    if (!g_listener.add) return false;
    g_listener.handle = g_listener.add(callback, kCutpoint, &g_warmup_target_uid);
    if (!g_listener.handle) return false;
  }
  int fg = current_foreground(process_table::proc_dir());
  int zero = 0;
  if (fg != 0) g_foreground_uid.compare_exchange_strong(zero, fg);
  return true;
}

void unregister_importance_listener() {
  std::lock_guard<std::mutex> lock(g_listener.mu);
  if (!g_listener.handle) return;
  if (g_listener.remove) g_listener.remove(g_listener.handle);
  g_listener.handle = nullptr;
}

void unload_listener_for_test() {
  unregister_importance_listener();
  std::lock_guard<std::mutex> lock(g_listener.mu);
  g_listener.add = nullptr;
  g_listener.remove = nullptr;
  g_listener.query.store(nullptr);
  g_listener.android = platform_library::Library();
  g_listener.binder = platform_library::Library();
  g_listener.binder_started = false;
}

bool importance_listener_registered() {
  std::lock_guard<std::mutex> lock(g_listener.mu);
  return g_listener.handle != nullptr;
}

int uid_importance(int uid) {
  QueryFn q = g_listener.query.load();
  if (!q) return 100000;
  int32_t v = q(static_cast<uid_t>(uid));
  return v < 1 ? 100000 : v;
}

void on_uid_importance(int uid, int importance, void* cookie) {
  if (!process_table::is_managed_uid(uid) || !cookie) return;
  auto* target = static_cast<std::atomic<int>*>(cookie);
  bool freeze = g_freeze_mode.load();
  Freezer& fz = Freezer::instance();
  if (importance > 200) {
    if (!freeze) return;
    put_pending(fz, uid, 0);
    wake_memory_thread();
  } else if (importance > 100) {
    if (!freeze) return;
    fz.schedule_check(uid, 500);
    wake_memory_thread();
  } else {
    int prev = g_foreground_uid.exchange(uid);
    if (freeze && (uid != prev || fz.is_frozen(uid))) fz.thaw_uid(uid, 0, -1);
    if (g_warmup_on.load() && target->exchange(uid) != uid) wake_warmup();
    if (freeze && prev != 0 && prev != uid) {
      put_pending(fz, prev, uid);
      wake_memory_thread();
    }
  }
}

}  // namespace tidyd::foreground
