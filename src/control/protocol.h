// The command protocol: request framing, the trust rule and the routing of each request to the
// loop thread or a worker, all read from the command table (control/command_table.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidyd {

enum class Frame { Incomplete, Complete, Malformed };

// Frames the request at the start of `buf`. Complete: `total` is its byte length. Incomplete:
// `known` tells whether `total` already holds the full length. `searched`: the first bytes of
// `buf` were framed before and held no line end, so a long partial line is not scanned again.
Frame frame_request(std::string_view buf, uint64_t& total, bool& known, size_t searched = 0);

struct Outcome {
  enum Kind { Reply, Close, Detach } kind = Reply;
  std::string reply;         // for Reply; may be empty (nothing is written)
  bool close_after = false;  // close once the reply is out (HTTP: one request, one response)
};

// What to do with one complete request on a connection of the given trust.
Outcome route_request(std::string_view request, int trust);

// A command's whole reply as a string, for the HTTP front and the workers: report texts come
// with their "CONTENT n" line. Empty for an unknown command (HTTP requests included).
std::string dispatch(std::string_view request);

// Runs a worker request on its own detached thread, owning `fd` (one at a time).
void start_worker(int fd, std::string_view request);

// Registers the rows of the commands this library serves itself.
void register_control_commands();

}  // namespace tidyd
