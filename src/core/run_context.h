// The task run context of the calling thread: the run identifier, the live progress buffer fed
// by log_line, and the started / progress / finished events sent to the companion app.
#pragma once

#include <memory>
#include <string_view>

namespace tidyd {

// Appends a logged message to the calling thread's run context, if it has one (and may send a
// progress event). No-op outside a task run.
void run_context_on_log(std::string_view message);

struct RunContext;

// One task run on the calling thread. Construction registers it as the thread's current context
// (contexts nest) and sends the started event; finish() or the destructor unregisters it and
// sends the finished event (a run that never called finish() counts as failed).
class TaskRunScope {
 public:
  TaskRunScope(std::string_view task_id, std::string_view display_name);
  ~TaskRunScope();
  TaskRunScope(const TaskRunScope&) = delete;
  TaskRunScope& operator=(const TaskRunScope&) = delete;

  void finish(int status);

 private:
  std::unique_ptr<RunContext> ctx_;
};

// The current run of the calling thread (empty outside a run).
std::string_view current_run_id();
std::string_view current_run_progress();

// Event threads that have not finished their command yet.
int task_events_in_flight();

// Test seam: the monotonic clock (nanoseconds) the run contexts read; nullptr restores it.
void run_context_set_clock_for_test(long long (*clock)());

}  // namespace tidyd
