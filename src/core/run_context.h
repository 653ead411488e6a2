// The task run context of the calling thread, fed by log_line.
#pragma once

#include <string_view>

namespace tidyd {

// Appends a logged message to the calling thread's run context, if it has one (and may send a
// progress event). No-op outside a task run.
void run_context_on_log(std::string_view message);

}  // namespace tidyd
