// Client mode: requests from standard input to the running daemon, replies to standard output.
#pragma once

#include <cstddef>
#include <string_view>

namespace tidyd {

// How many replies the input asks for (at least 1). `unterminated` tells whether the last line
// request lacks its line feed.
size_t count_client_requests(std::string_view input, bool* unterminated = nullptr);

// Exit status: 0 when at least one reply was printed.
int run_client();

}  // namespace tidyd
