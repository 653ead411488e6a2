// Hand-off of work to the event loop: request bits ORed into one word, one eventfd wake-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace tidyd {

enum LoopRequest : uint32_t {
  kReqGlobalSettings = 0x01,
  kReqSchedule = 0x02,
  kReqMemory = 0x04,
  kReqRedirect = 0x08,
  kReqRules = 0x10,
  kReqStartServices = 0x20,
  kReqCompile = 0x40,
};

void post_loop_request(uint32_t bits);

// Loop-side plumbing.
void loop_request_set_fd(int fd);   // the eventfd, or -1
uint32_t loop_request_take();       // clears wake-pending, then exchanges the word with 0
uint32_t loop_request_peek();
void loop_request_kick_if_pending();  // after the fd exists: wake at once for earlier posts

// Set once the loop serves; tasks read it to know they run inside the daemon.
extern std::atomic<bool> g_loop_started;

}  // namespace tidyd
