#include "daemon/protocol_wiring.h"

#include "control/protocol_hooks.h"
#include "core/schedule.h"
#include "core/task_runner.h"

namespace tidyd {

void wire_protocol() {
  ProtocolHooks& h = protocol_hooks();
  h.run_task = [](std::string_view id) { return handle_run(id); };
  h.run_all = handle_run_all;
  h.stop = handle_stop;
  h.schedule_listing = schedule_listing;
}

}  // namespace tidyd
