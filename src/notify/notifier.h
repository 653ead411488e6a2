// User notifications to the companion app: broadcast with acknowledgement, or the system's
// notification service as fallback.
#pragma once

#include <string_view>

namespace tidyd {

struct Notifier {
  // Synchronous delivery. Empty title or message: nothing is sent.
  static void notify(std::string_view title, std::string_view message, std::string_view id = {},
                     std::string_view extra_key = {}, std::string_view extra_value = {});
  // Returns at once; nothing when "通知" is off.
  static void notify_async(std::string_view title, std::string_view message, std::string_view id = {},
                           std::string_view extra_key = {}, std::string_view extra_value = {});
  // Fire-and-forget progress update under one fixed identifier.
  static void progress(std::string_view title, std::string_view message);

  // Test seams: notify_async deliveries still under way; ending a hung progress broadcast and
  // forgetting the progress pacing.
  static int in_flight_for_test();
  // Waits up to `ms` for the notifications still being delivered on their own threads.
  static void wait_idle(int ms);
  static void progress_reset_for_test();
};

}  // namespace tidyd
