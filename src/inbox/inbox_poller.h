// The feedback inbox poller: started by "INBOX", it long-polls the developers' service for this
// installation, shows each new answer once as a notification, and ends when the inbox is empty
// and nobody asked again meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tidyd {

// One call per "INBOX" request (from the event loop): counts it and starts the poller thread
// when it is not running. Never blocks.
void start_inbox_poller();

// Whether the poller thread is running now.
bool inbox_poller_running();

// The installation's identifier: made once (32 random hex digits) and kept in the data
// directory; "" when it can neither be read nor made.
std::string installation_id();

namespace inbox {

// The seen list's rules: load within bounds (only revision characters, at most 800 bytes kept),
// the membership test, and appending (the first 25 bytes go once the list reaches 800 bytes).
std::string load_seen_list();
bool seen_contains(std::string_view list, std::string_view revision);
void seen_append(std::string& list, std::string_view revision);

// The back-off after `failures` failures in a row: 0, 60, 120, 240, 480, 900, 900 ... seconds.
int backoff_seconds(int failures);

// Test seam: how the poller waits its back-off (seconds); returning false ends the poller.
void set_backoff_wait_for_test(std::function<bool(int seconds)> wait);

}  // namespace inbox
}  // namespace tidyd
