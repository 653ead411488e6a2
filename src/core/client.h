// Client mode: requests from standard input to the running daemon, replies to standard output.
#pragma once

#include <cstddef>
#include <string_view>

namespace tidyd {

// How many replies the input asks for (at least 1). `unterminated` tells whether the last line
// request lacks its line feed.
size_t count_client_requests(std::string_view input, bool* unterminated = nullptr);

// How long the client waits for the daemon to say more: a module install (APPLY, APPLY_CHECKED)
// answers only once the installer has finished.
int client_reply_wait_ms(std::string_view input);

// Exit status: 0 when at least one reply was printed.
int run_client();

}  // namespace tidyd
