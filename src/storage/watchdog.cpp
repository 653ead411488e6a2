/*
 * Arms a SIGALRM timer whose handler appends one line to a file and exits with status 1. Arming
 * does the work a signal handler must not do, building the text and opening the file, which leaves
 * the handler only write and _exit. The two share the globals below, and a zero length or negative
 * descriptor makes the handler skip the write.
 */
#include "storage/watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/loop_request.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// Everything the handler touches is prepared before the alarm is set.
char g_line[256];
volatile sig_atomic_t g_line_len = 0;
volatile sig_atomic_t g_fd = -1;
std::atomic<bool> g_enabled{true};

void on_alarm(int) {
  if (g_line_len >= 1 && g_fd >= 0) {
    ssize_t ignored = write(g_fd, g_line, static_cast<size_t>(g_line_len));
    (void)ignored;
  }
  _exit(1);
}

}  // namespace

void set_watchdog_enabled_for_test(bool enabled) {
  g_enabled.store(enabled);
  if (!enabled) alarm(0);
}

void arm_watchdog(std::string_view name, unsigned seconds) {
  if (g_loop_started.load() || !g_enabled.load()) return;
  alarm(0);
  if (name.empty()) name = paths::kWatchdogDefaultName;
  std::string line(name);
  line.append(paths::kWatchdogEnding);
  size_t n = std::min(line.size(), sizeof g_line);
  // Zero keeps the handler off a half-copied line; the real length is stored after the descriptor.
  g_line_len = 0;
  std::memcpy(g_line, line.data(), n);
  int fd = open(paths::host(paths::kWatchdogFile).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int old = g_fd;
  g_fd = fd;
  if (old >= 0) close(old);
  g_line_len = static_cast<sig_atomic_t>(n);
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, nullptr) != 0) signal(SIGALRM, on_alarm);
  alarm(seconds);
}

}  // namespace tidyd
