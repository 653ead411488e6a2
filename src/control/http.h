// The minimal HTTP front: one request, one response, Connection: close.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// Response bytes for a framed HTTP request; empty when the request gets no response.
std::string http_response(std::string_view request);

}  // namespace tidyd
