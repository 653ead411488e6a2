#include "core/parallel_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tidyd {
namespace {

constexpr int kMaxParticipants = 256;  // the caller included
constexpr int kMaxWorkers = kMaxParticipants - 1;
constexpr uint32_t kFree = 0;
constexpr uint32_t kBusy = 1;

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// Test seam: how many more thread starts may succeed (-1: no limit).
std::atomic<int> g_start_budget{-1};

bool may_start_thread() {
  int b = g_start_budget.load(std::memory_order_relaxed);
  while (b != -1) {
    if (b == 0) return false;
    if (g_start_budget.compare_exchange_weak(b, b - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

// One sleeping worker: it runs a participant's shares each time its sequence word moves.
struct alignas(64) Slot {
  std::atomic<uint32_t> seq{0};
};

// The first exception of a loop, rethrown on the caller once every share has ended.
class FirstError {
 public:
  void capture() {
    std::lock_guard<std::mutex> g(mu_);
    if (!error_) error_ = std::current_exception();
  }
  std::exception_ptr take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(error_, nullptr);
  }

 private:
  std::mutex mu_;
  std::exception_ptr error_;
};

// Participant p of `participants` runs shares p, p + participants, ...; a share that throws
// does not stop the others.
void run_participant(const std::function<void(int)>& fn, int shares, int participants, int p,
                     FirstError& err) {
  for (int s = p; s < shares; s += participants) {
    try {
      fn(s);
    } catch (...) {
      err.capture();
    }
  }
}

// The process-wide pool. Everything but the atomics is written only by the loop that holds the
// state word, and published to workers through their sequence words.
struct Pool {
  std::atomic<uint32_t> state{kFree};
  std::atomic<uint32_t> unfinished{0};
  int workers = 0;  // started so far (lazily, never stopped)
  const std::function<void(int)>* fn = nullptr;
  int shares = 0;
  int participants = 0;
  FirstError err;
  Slot slots[kMaxWorkers];
};

// Never destroyed: workers sleep on it until the process ends.
union PoolHolder {
  Pool pool;
  PoolHolder() : pool() {}
  ~PoolHolder() {}
};

Pool& pool() {
  static PoolHolder holder;
  return holder.pool;
}

void worker_main(int index) {
  Pool& P = pool();
  Slot& slot = P.slots[index];
  uint32_t seen = 0;
  for (;;) {
    uint32_t s;
    while ((s = slot.seq.load(std::memory_order_acquire)) == seen) futex_wait(slot.seq, seen);
    seen = s;
    run_participant(*P.fn, P.shares, P.participants, index + 1, P.err);
    // Nothing of the loop may be touched after this: the next loop may already own it.
    if (P.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(P.unfinished, 1);
  }
}

// Starts workers until `want` exist; returns how many there are.
int grow_workers(Pool& P, int want) {
  while (P.workers < want) {
    if (!may_start_thread()) break;
    try {
      std::thread(worker_main, P.workers).detach();
    } catch (const std::system_error&) {
      break;
    }
    ++P.workers;
  }
  return P.workers;
}

void run_on_pool(Pool& P, int shares, int participants, const std::function<void(int)>& fn) {
  const int helpers = std::min(grow_workers(P, participants - 1), participants - 1);
  P.fn = &fn;
  P.shares = shares;
  P.participants = participants;
  P.unfinished.store(static_cast<uint32_t>(helpers), std::memory_order_relaxed);
  for (int i = 0; i < helpers; ++i) {
    P.slots[i].seq.fetch_add(1, std::memory_order_release);
    futex_wake(P.slots[i].seq, 1);
  }
  run_participant(fn, shares, participants, 0, P.err);
  // Participants without a worker (thread creation failed) run here, one after the other.
  for (int p = helpers + 1; p < participants; ++p) run_participant(fn, shares, participants, p, P.err);
  uint32_t left;
  while ((left = P.unfinished.load(std::memory_order_acquire)) != 0) futex_wait(P.unfinished, left);
  P.fn = nullptr;
}

void run_on_temporary_threads(int shares, int participants, const std::function<void(int)>& fn) {
  FirstError err;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(participants - 1));
  for (int p = 1; p < participants; ++p) {
    if (!may_start_thread()) break;
    try {
      threads.emplace_back(run_participant, std::cref(fn), shares, participants, p, std::ref(err));
    } catch (const std::system_error&) {
      break;
    }
  }
  run_participant(fn, shares, participants, 0, err);
  for (int p = static_cast<int>(threads.size()) + 1; p < participants; ++p)
    run_participant(fn, shares, participants, p, err);
  for (auto& t : threads) t.join();
  if (auto e = err.take()) std::rethrow_exception(e);
}

std::atomic<int> g_processor_override{0};

}  // namespace

void parallel_for(int shares, const std::function<void(int)>& fn) {
  if (shares <= 0) return;
  if (shares == 1) {
    fn(0);
    return;
  }
  int participants = shares < kMaxParticipants ? shares : kMaxParticipants;
  Pool& P = pool();
  uint32_t expected = kFree;
  if (!P.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    run_on_temporary_threads(shares, participants, fn);
    return;
  }
  run_on_pool(P, shares, participants, fn);
  std::exception_ptr e = P.err.take();
  P.state.store(kFree, std::memory_order_release);
  if (e) std::rethrow_exception(e);
}

bool parallel_pool_free() { return pool().state.load(std::memory_order_acquire) == kFree; }

int processor_count() {
  int forced = g_processor_override.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  static const int determined = [] {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= INT_MAX ? static_cast<int>(n) : 8;
  }();
  return determined;
}

void set_thread_start_limit_for_test(int n) {
  g_start_budget.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void set_processor_count_for_test(int n) {
  g_processor_override.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

}  // namespace tidyd
