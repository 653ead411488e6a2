// The task `logcat`: clears the Android log buffers.
#pragma once

namespace tidyd {

// Always 0; a failure is told by its log line and notification.
int run_logcat_task();

}  // namespace tidyd
