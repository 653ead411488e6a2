// The command protocol: request framing, the trust rule, and the command table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidyd {

enum class Frame { Incomplete, Complete, Malformed };

// Frames the request at the start of `buf`. Complete: `total` is its byte length. Incomplete:
// `known` tells whether `total` already holds the full length.
Frame frame_request(std::string_view buf, uint64_t& total, bool& known);

bool is_http_request(std::string_view req);

struct Outcome {
  enum Kind { Reply, Close, Detach } kind = Reply;
  std::string reply;  // for Reply; may be empty (nothing is written)
};

// What to do with one complete request on a connection of the given trust.
Outcome route_request(std::string_view request, int trust);

// The general command handler: the whole reply, empty for an unknown command. The report texts
// come with their "CONTENT n" line, as the HTTP front and the workers send them.
std::string dispatch(std::string_view request);
// The same; `framed` false gives the report texts bare, as a control connection writes them.
std::string dispatch_command(std::string_view request, bool framed);

// Runs a worker command on its own detached thread, owning `fd` (one at a time).
void start_worker(int fd, std::string_view request);

// The INBOX requests counted since start.
uint64_t inbox_requests();

}  // namespace tidyd
