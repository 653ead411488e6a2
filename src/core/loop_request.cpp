/*
 * Collects request bits from any thread in one atomic word and wakes the loop through an eventfd,
 * with at most one wake-up outstanding until the loop takes the word.
 */
#include "core/loop_request.h"

#include <unistd.h>

#include <cstdint>

namespace tidyd {
namespace {

std::atomic<uint32_t> g_pending{0};
std::atomic<bool> g_wake_pending{false};
std::atomic<int> g_wake_fd{-1};

void wake() {
  int fd = g_wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  bool expected = false;
  if (!g_wake_pending.compare_exchange_strong(expected, true)) return;
  uint64_t one = 1;
  // A failed write drops the flag, or later posts would skip their wake-up.
  if (write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) g_wake_pending.store(false);
}

}  // namespace

std::atomic<bool> g_loop_started{false};

void post_loop_request(uint32_t bits) {
  // The bits go in before the wake, so the woken loop finds them.
  g_pending.fetch_or(bits, std::memory_order_acq_rel);
  wake();
}

void loop_request_set_fd(int fd) { g_wake_fd.store(fd, std::memory_order_release); }

uint32_t loop_request_take() {
  // Clear wake-pending first: a post racing with this pass is either seen now or wakes again.
  g_wake_pending.store(false, std::memory_order_seq_cst);
  return g_pending.exchange(0, std::memory_order_acq_rel);
}

uint32_t loop_request_peek() { return g_pending.load(std::memory_order_acquire); }

// Posts made before the descriptor was set left their bits but woke nobody.
void loop_request_kick_if_pending() {
  if (g_pending.load() != 0) wake();
}

}  // namespace tidyd
