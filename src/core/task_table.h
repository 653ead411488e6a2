// The task table: one-byte codes, identifiers, aliases and display names, and the registry of
// task functions that src/daemon/ fills in.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidyd {

using TaskId = uint8_t;

enum TaskCode : TaskId {
  kTaskF2fs = 0,
  kTaskEmpty = 1,
  kTaskRegular = 2,
  kTaskQq = 3,
  kTaskWx = 4,
  kTaskDy = 5,
  kTaskApp = 6,
  kTaskSystem = 7,
  kTaskScan = 8,
  kTaskGuilei = 9,
  kTaskDatabase = 10,
  kTaskLogcat = 11,
  kTaskLog = 12,  // never queued: "RUN log" clears the logs instead
  kTaskWyy = 13,
  kTaskDex2 = 14,
  kTaskMediascan = 15,
  kTaskMediadel = 16,
  kTaskInvalid = 17,
};

inline constexpr int kTaskCount = 17;  // valid codes are 0 .. kTaskCount - 1

struct TaskInfo {
  std::string_view id;       // canonical identifier, used in messages and run identifiers
  std::string_view alias;    // second accepted name, or empty
  std::string_view display;  // title of the task events
};

// Byte-for-byte lookup of an identifier or alias; kTaskInvalid for anything else.
TaskId task_code(std::string_view text);
// Identifier of a code; "invalid" for kTaskInvalid and out-of-range values.
std::string_view task_name(int code);
std::string_view task_display_name(int code);
const TaskInfo* task_info(int code);  // nullptr when out of range

// A task function returns 0 on success and another value on failure.
using TaskFn = int (*)();

// Status of a task this build cannot run (its function is the placeholder or missing).
inline constexpr int kTaskNotBuilt = -2;

// Registers the function of a code (replacing any earlier one). Done once at start-up by
// src/daemon/ before any worker runs; tests may register their own.
void register_task(int code, TaskFn fn);
TaskFn task_function(int code);  // nullptr when none is registered

// The placeholder body: logs that this build cannot run the task, returns kTaskNotBuilt.
int task_not_built(int code);

}  // namespace tidyd
