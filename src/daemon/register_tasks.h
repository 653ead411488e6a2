// Plugs every subsystem into core: the task functions and the service hooks.
#pragma once

namespace tidyd {

// Called once at process start, before the event loop runs.
void register_daemon_components();

}  // namespace tidyd
