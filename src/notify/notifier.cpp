#include "notify/notifier.h"

#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "notify/companion_app.h"
#include "notify/dir_watch.h"
#include "notify/notify_text.h"
#include "core/command_runner.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

constexpr int kBroadcastLimitS = 2;
constexpr int kAckWaitMs = 800;
// A cold app (just started, or not heard from yet) takes 0.5 to 3 s to receive its first broadcast.
constexpr int kFirstDeliveryS = 5;
constexpr size_t kAckReadCap = 95;

std::atomic<unsigned long long> g_id_counter{0};
std::atomic<int> g_in_flight{0};

std::string generated_id() {
  timespec ts{};
  long long secs = clock_gettime(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : -1;
  return std::to_string(secs) + "-" + std::to_string(getpid()) + "-" + std::to_string(++g_id_counter);
}

bool ack_matches(const std::string& ack_path, std::string_view ack_id) {
  std::string text;
  if (read_file_capped(ack_path, text, 4096) != 0) return false;
  if (text.size() > kAckReadCap) text.resize(kAckReadCap);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text == ack_id;
}

Argv broadcast_argv(std::string_view title, std::string_view message, std::string_view id,
                    std::string_view key, std::string_view value, std::string_view ack_id) {
  Argv a{"am", "broadcast", "--user", "0", "-f", std::string(paths::kBroadcastFlags), "--receiver-foreground",
         "--receiver-include-background", "-n", std::string(paths::kCompanionReceiver), "-a",
         std::string(paths::kActionNotify), "--es", "title", std::string(title), "--es", "message",
         std::string(message)};
  if (!id.empty()) a.insert(a.end(), {"--es", "notification_id", std::string(id)});
  if (!key.empty() && !value.empty()) a.insert(a.end(), {"--es", std::string(key), std::string(value)});
  a.insert(a.end(), {"--es", "ack_id", std::string(ack_id)});
  return a;
}

// Broadcast to the app and wait for its acknowledgement; true when it came.
bool deliver_to_app(std::string_view title, std::string_view message, std::string_view id,
                    std::string_view key, std::string_view value, const std::string& ack_id) {
  companion::grant_once();
  const bool cold = companion::ensure_running() || !companion::g_reachable.load();

  const std::string name = ack_file_name(ack_id);
  const std::string ack_path = name.empty() ? std::string() : std::string(paths::kCompanionAckDir) + "/" + name;
  // The watch goes in before the broadcast so that an early acknowledgement is not missed.
  DirWatch watch(paths::kCompanionAckDir, IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  if (!ack_path.empty()) unlink(paths::host(ack_path).c_str());

  std::string out;
  const long long sent = mono_ns();
  run_timed(paths::kAm, broadcast_argv(title, message, id, key, value, ack_id), false, out, 4096,
            cold ? kFirstDeliveryS : kBroadcastLimitS);

  bool acked = false;
  if (!ack_path.empty()) {
    acked = ack_matches(ack_path, ack_id);
    const long long deadline = cold ? sent + kFirstDeliveryS * 1000000000LL : mono_ns() + kAckWaitMs * 1000000LL;
    while (!acked && watch.wait(deadline, kAckWaitMs) != DirWatch::Wake::Timeout)
      acked = ack_matches(ack_path, ack_id);
    // Every generated identifier is new, so its file would otherwise stay forever.
    unlink(paths::host(ack_path).c_str());
  }
  if (acked) {
    companion::g_reachable.store(true);
    return true;
  }
  companion::g_reachable.store(false);
  companion::g_started.store(false);
  return false;
}

void post_fallback(std::string_view title, std::string_view message, const std::string& tag) {
  run_quiet(paths::kCmd, {"cmd", "notification", "post", "-t", std::string(title), tag,
                          fallback_text(title, message)});
}

}  // namespace

void Notifier::notify(std::string_view title, std::string_view message, std::string_view id,
                      std::string_view extra_key, std::string_view extra_value) {
  if (title.empty() || message.empty()) return;
  const std::string ack_id = id.empty() ? generated_id() : std::string(id);
  if (companion::installed() && deliver_to_app(title, message, id, extra_key, extra_value, ack_id)) return;
  post_fallback(title, message, ack_id);
}

void Notifier::notify_async(std::string_view title, std::string_view message, std::string_view id,
                            std::string_view extra_key, std::string_view extra_value) {
  if (!notifications_enabled() || title.empty() || message.empty()) return;
  g_in_flight.fetch_add(1);
  auto run = [t = std::string(title), m = std::string(message), i = std::string(id),
              k = std::string(extra_key), v = std::string(extra_value)] {
    try {
      notify(t, m, i, k, v);
    } catch (...) {
      // A notification that fails is lost; the task that sent it goes on.
    }
    g_in_flight.fetch_sub(1);
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
}

int Notifier::in_flight_for_test() { return g_in_flight.load(); }

void Notifier::wait_idle(int ms) {
  for (int waited = 0; waited < ms && g_in_flight.load() > 0; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tidyd
