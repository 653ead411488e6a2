/*
 * Fills the shared hook table through which protocol commands reach the task queue, reports,
 * settings and recycle bin.
 */
#include "daemon/protocol_wiring.h"

#include "control/apply.h"
#include "control/protocol_hooks.h"
#include "control/reports.h"
#include "control/sections.h"
#include "core/schedule.h"
#include "core/task_runner.h"
#include "f2fs/f2fs_counts.h"
#include "storage/recycle_bin.h"

namespace tidyd {

// The daemon calls this before its event loop runs, so the hooks are set before a command can
// arrive.
void wire_protocol() {
  ProtocolHooks& h = protocol_hooks();
  h.report = report_full;
  h.disk_data = report_disk_data;
  h.disk_all = report_disk_all;
  h.schedule_listing = schedule_listing;
  h.f2fs_counts = f2fs_counts_reply;
  h.run_task = [](std::string_view id) { return handle_run(id); };
  h.run_all = handle_run_all;
  h.stop = handle_stop;
  // Both apply hooks use apply_file and differ only in its second argument.
  h.apply = [](std::string_view p) { return apply_file(p, false); };
  h.apply_checked = [](std::string_view p) { return apply_file(p, true); };
  h.section_set = section_set;
  h.recycle_list = recycle_list_reply;
  h.recycle_restore = recycle_restore_reply;
  h.recycle_purge = recycle_purge_reply;
}

}  // namespace tidyd
