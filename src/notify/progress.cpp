#include <mutex>
#include <string>

#include "core/command_runner.h"
#include "notify/notifier.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr long long kBringUpEveryS = 5;
constexpr int kUnstopWaitMs = 400;

struct ProgressState {
  std::mutex mutex;
  long long last_bring_up_s = -1;  // monotonic seconds; -1 never
  BackgroundChild broadcast;
};

ProgressState& state() {
  static ProgressState s;
  return s;
}

const std::string kApp{paths::kCompanionPackage};

// Until two whole seconds after the start of the current second of the monotonic clock.
int activity_wait_ms() {
  long long now = mono_ns();
  if (now <= 0) return 2000;
  long long deadline = (now / 1000000000 + 2) * 1000000000;
  return static_cast<int>((deadline - now + 999999) / 1000000);
}

void bring_app_up() {
  BackgroundChild child;
  if (spawn_background(paths::kCmd, {"cmd", "package", "unstop", "--user", "0", kApp}, child))
    finish_background(child, kUnstopWaitMs);
  BackgroundChild start;
  if (spawn_background(paths::kAm,
                       {"am", "start", "--user", "0", "--activity-no-animation", "-f", "0x10010020", "-n",
                        std::string(paths::kCompanionActivity)},
                       start))
    finish_background(start, activity_wait_ms());
}

}  // namespace

void Notifier::progress(std::string_view title, std::string_view message) {
  if (title.empty() || message.empty()) return;
  ProgressState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const long long now_s = mono_ns() / 1000000000;
  if (s.last_bring_up_s < 0 || now_s - s.last_bring_up_s >= kBringUpEveryS) {
    s.last_bring_up_s = now_s;
    bring_app_up();
  }
  // A broadcast still running from the last update is hung: the new one replaces it.
  if (!wait_background(s.broadcast, 0)) kill_background(s.broadcast);
  const std::string id(paths::kProgressId);
  Argv argv{"am", "broadcast", "--user", "0", "-f", std::string(paths::kBroadcastFlags), "--receiver-foreground",
            "--receiver-include-background", "-n", std::string(paths::kCompanionReceiver), "-a",
            std::string(paths::kActionProgress), "--es", "title", std::string(title), "--es", "message",
            std::string(message), "--es", "notification_id", id, "--es", "ack_id", id};
  spawn_background(paths::kAm, argv, s.broadcast);
}

void Notifier::progress_reset_for_test() {
  ProgressState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  kill_background(s.broadcast);
  s.last_bring_up_s = -1;
}

}  // namespace tidyd
