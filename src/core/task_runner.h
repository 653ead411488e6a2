// The task queue and its worker pool: no code is queued twice, no code runs twice at once, and a
// request for a running code gives exactly one rerun when that run ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/task_table.h"

namespace tidyd {

// Runs one task on the calling worker: widens the processor affinity, opens the run context
// (started event), calls the registered function, closes the context (finished event).
// Returns the run status: 0 success, another value failure; -1 for an invalid code.
int run_task(int code);

class TaskRunner {
 public:
  using Dispatcher = int (*)(int code);
  static constexpr int kQueueSize = 18;
  static constexpr int kMinWorkers = 2;
  static constexpr int kMaxWorkers = 17;

  explicit TaskRunner(Dispatcher dispatch = run_task) : dispatch_(dispatch) {}
  ~TaskRunner() { shutdown(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // The process-wide pool.
  static TaskRunner& instance();

  // Creates the workers if not started. 0 means one per online processor (processor_count());
  // clamped to 2..17. Returns whether the pool is started.
  bool start(int threads);

  // Queues the codes of one request in order. True when the list held at least one valid code
  // and the pool accepts work (even if every code was already queued or running).
  bool enqueue(std::span<const TaskId> codes);
  bool enqueue_one(TaskId code) { return enqueue(std::span<const TaskId>(&code, 1)); }

  // Empties the queue and the rerun set, sets the stop request and the cancel flag, and kills the
  // supervised child. Running tasks see the cancel flag at their own checkpoints.
  void stop();

  // Process exit: lets the workers drain the queue, joins them, resets the pool.
  void shutdown();

  bool started() const;
  int worker_count() const;
  int queued_count() const;

 private:
  bool push_locked(TaskId code);  // tail push; false when full or already queued
  void worker_loop();

  const Dispatcher dispatch_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TaskId queue_[kQueueSize] = {};
  int head_ = 0;
  int count_ = 0;
  uint32_t running_ = 0;
  uint32_t rerun_ = 0;
  std::atomic<bool> stop_request_{false};
  bool started_ = false;
  bool stopping_ = false;
  std::thread threads_[kMaxWorkers];
  int thread_count_ = 0;
};

// Replies of the control protocol.
// "RUN <id>" (the protocol handles "RUN log..." itself): "QUEUED\n" or "INVALID_TASK\n".
std::string handle_run(std::string_view id);
// "RUN_ALL": every enabled schedulable task; "QUEUED_ALL\n" or "NO_ENABLED_TASK\n".
std::string handle_run_all();
// "STOP": "STOPPED\n".
std::string handle_stop();

}  // namespace tidyd
