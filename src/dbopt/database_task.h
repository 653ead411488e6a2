// The body of task "database".
#pragma once

namespace tidyd {

// Optimises the apps' databases, reports the count; returns 0.
int run_database_task();

}  // namespace tidyd
