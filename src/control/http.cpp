#include "control/http.h"

namespace tidyd {

// No HTTP responses until the front lands.
std::string http_response(std::string_view) { return {}; }

}  // namespace tidyd
