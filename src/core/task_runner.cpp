/*
 * Feeds task codes from protocol requests through a ring buffer to worker threads, which run them
 * one at a time per thread. handle_run and handle_run_all make sure the pool is up and then call
 * enqueue; worker_loop takes a code under mu_, releases the lock while dispatch_ runs, and retakes
 * it to settle the masks. The queue, running_ and rerun_ are guarded by mu_, and each mask holds
 * one bit per task code. stop discards pending work but keeps the workers, whereas shutdown waits
 * for them to drain the queue and end.
 */
#include "core/task_runner.h"

#include <sched.h>

#include <chrono>
#include <string>

#include "core/command_runner.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "core/run_context.h"
#include "core/services.h"
#include "core/settings.h"

namespace tidyd {
namespace {

// A task may have narrowed its thread's affinity; the next run starts on every processor.
void widen_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  // Pid 0 means the calling thread. The kernel ignores bits for processors that do not exist, so
  // the full set needs no processor count.
  sched_setaffinity(0, sizeof set, &set);
}

// TaskId is unsigned, so the upper bound is enough; it also rejects kTaskInvalid (17).
bool valid_code(TaskId code) { return code < kTaskCount; }

constexpr int kEventDrainMs = 2000;

}  // namespace

int run_task(int code) {
  widen_affinity();
  if (code < 0 || code >= kTaskCount) return -1;
  TaskRunScope scope(task_name(code), task_display_name(code));
  TaskFn fn = task_function(code);
  // A code with no registered function ends with the same kTaskNotBuilt status as one registered
  // with the placeholder.
  int status = fn ? fn() : task_not_built(code);
  // These two report their own outcome to the user; their run as such always succeeds.
  if ((code == kTaskWyy || code == kTaskMediadel) && status != kTaskNotBuilt) status = 0;
  scope.finish(status);
  return status;
}

TaskRunner& TaskRunner::instance() {
  static TaskRunner runner;
  return runner;
}

bool TaskRunner::start(int threads) {
  std::lock_guard lk(mu_);
  // A repeated start keeps the existing workers, even when it asks for another number.
  if (started_) return true;
  head_ = count_ = 0;
  running_ = rerun_ = 0;
  stop_request_.store(false);
  stopping_ = false;
  int n = threads > 0 ? threads : processor_count();
  if (n < kMinWorkers) n = kMinWorkers;
  if (n > kMaxWorkers) n = kMaxWorkers;
  thread_count_ = 0;
  for (int i = 0; i < n; ++i) {
    try {
      threads_[thread_count_] = std::thread(&TaskRunner::worker_loop, this);
      // Counted only after the thread exists, so a failed creation leaves no gap: four attempts
      // with one failure fill slots 0 to 2.
      ++thread_count_;
    } catch (const std::exception&) {
      // A pool with fewer workers still serves.
    }
  }
  started_ = thread_count_ > 0;
  return started_;
}

// The caller must hold mu_. With head_ 16 and count_ 3 the used slots are 16, 17 and 0, and the
// new code goes to (16 + 3) % 18 = 1. Duplicates are refused and there are 17 valid codes, so
// valid codes alone cannot fill the 18 slots.
bool TaskRunner::push_locked(TaskId code) {
  if (count_ >= kQueueSize) return false;
  for (int i = 0; i < count_; ++i)
    if (queue_[(head_ + i) % kQueueSize] == code) return false;
  queue_[(head_ + count_) % kQueueSize] = code;
  ++count_;
  return true;
}

bool TaskRunner::enqueue(std::span<const TaskId> codes) {
  if (codes.empty()) return false;
  int pushed = 0;
  bool any_valid = false;
  {
    std::lock_guard lk(mu_);
    if (!started_ || stopping_) return false;
    bool new_rerun = false;
    for (TaskId code : codes) {
      if (!valid_code(code)) continue;
      any_valid = true;
      // The validity check has to come first: shifting a 32-bit value by 32 or more is undefined.
      const uint32_t bit = 1u << code;
      if (running_ & bit) {
        new_rerun |= !(rerun_ & bit);
        rerun_ |= bit;
      } else if (push_locked(code)) {
        ++pushed;
      }
    }
    // New work must not be cancelled by an older stop.
    if (pushed > 0 || new_rerun) {
      stop_request_.store(false);
      g_cancel.store(false);
    }
  }
  // One wake-up per queued code, sent after the lock is released so that a woken worker can take
  // it at once. Reruns need none, because the worker running that code requeues it.
  for (int i = 0; i < pushed; ++i) cv_.notify_one();
  return any_valid;
}

void TaskRunner::worker_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    // The predicate is checked before sleeping, so work queued while all workers were busy is
    // found without a new notification.
    cv_.wait(lk, [this] { return count_ > 0 || stopping_; });
    if (count_ == 0) return;  // stopping and drained
    const TaskId code = queue_[head_];
    head_ = (head_ + 1) % kQueueSize;
    --count_;
    const uint32_t bit = 1u << code;
    // Set under the same lock as the removal from the queue. Otherwise a request in between would
    // find the code neither queued nor running, and a second worker could run it at the same time.
    running_ |= bit;
    const bool dropped = stop_request_.load();
    lk.unlock();
    if (!dropped) {
      // An exception leaving a thread function would terminate the process; caught here, it also
      // lets the running_ bit be cleared below.
      try {
        dispatch_(code);
      } catch (...) {
        std::string name(task_name(code));
        log_fmt("清理任务异常 task=%s，已退出本次任务", name.c_str());
      }
    }
    lk.lock();
    running_ &= ~bit;
    // The rerun joins the tail, behind codes queued during this run. It is pushed even while
    // stopping_, and this worker does not exit until the queue is empty.
    if (rerun_ & bit) {
      rerun_ &= ~bit;
      push_locked(code);  // this worker loops and takes it; nobody else needs waking
    }
  }
}

void TaskRunner::stop() {
  {
    std::lock_guard lk(mu_);
    stop_request_.store(true);
    head_ = count_ = 0;
    // running_ stays as it is, since each worker clears its own bit when its run ends.
    rerun_ = 0;
  }
  runner_stop_request();
}

void TaskRunner::shutdown() {
  std::thread workers[kMaxWorkers];
  int n = 0;
  {
    std::lock_guard lk(mu_);
    if (!started_ || stopping_) return;
    stopping_ = true;
    n = thread_count_;
    // The handles move to a local array so that the joins happen without mu_. Workers need that
    // lock to finish, so joining under it would deadlock.
    for (int i = 0; i < n; ++i) workers[i] = std::move(threads_[i]);
    thread_count_ = 0;
  }
  cv_.notify_all();
  for (int i = 0; i < n; ++i)
    if (workers[i].joinable()) workers[i].join();
  // Let the last finished events reach the app before the process ends, within a bound.
  for (int waited = 0; waited < kEventDrainMs && task_events_in_flight() > 0; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lk(mu_);
  started_ = false;
  stopping_ = false;
  head_ = count_ = 0;
  running_ = rerun_ = 0;
}

bool TaskRunner::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

int TaskRunner::worker_count() const {
  std::lock_guard lk(mu_);
  return thread_count_;
}

int TaskRunner::queued_count() const {
  std::lock_guard lk(mu_);
  return count_;
}

std::string handle_run(std::string_view id) {
  // Unknown text becomes kTaskInvalid, which enqueue rejects, so it needs no test here.
  const TaskId code = task_code(trim(id));
  if (code == kTaskLog) return "INVALID_TASK\n";  // the protocol clears logs itself
  ensure_started();
  return TaskRunner::instance().enqueue_one(code) ? "QUEUED\n" : "INVALID_TASK\n";
}

std::string handle_run_all() {
  ensure_started();
  std::string text;
  if (read_file_capped(paths::kMainSettings, text) != 0) return "NO_ENABLED_TASK\n";
  TaskId codes[12];
  size_t n = 0;
  for (int i = 0; i < 12; ++i)
    if (task_enabled(text, i)) codes[n++] = task_code(kScheduleKeys[i].task);
  // With no task enabled the span is empty and enqueue returns false, which selects the second
  // reply.
  return TaskRunner::instance().enqueue(std::span<const TaskId>(codes, n)) ? "QUEUED_ALL\n"
                                                                           : "NO_ENABLED_TASK\n";
}

std::string handle_stop() {
  TaskRunner::instance().stop();
  return "STOPPED\n";
}

}  // namespace tidyd
