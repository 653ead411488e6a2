#include "core/run_context.h"

namespace tidyd {

// Until task runs exist nothing has a run context.
void run_context_on_log(std::string_view) {}

}  // namespace tidyd
