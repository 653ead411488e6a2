#pragma once

namespace tidyd {

// The daemon's whole life: start-up, the event loop until SIGTERM, tear-down. The exit status.
int run_daemon();

}  // namespace tidyd
