// The minimal HTTP front: one request, one response, Connection: close.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidyd {

// Response bytes for a framed HTTP request; empty when the request gets no response.
std::string http_response(std::string_view request);

// The command carried by a request to the command path (its body), or nothing for any other
// request.
std::optional<std::string_view> http_command_body(std::string_view request);

// A command reply as the body of a JSON string: control bytes escaped, UTF-8 passed through, each
// ill-formed UTF-8 sequence replaced by U+FFFD (JSON text must be UTF-8).
std::string json_escape(std::string_view s);

}  // namespace tidyd
