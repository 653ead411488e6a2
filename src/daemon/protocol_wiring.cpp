#include "daemon/protocol_wiring.h"

#include "control/apply.h"
#include "control/command_table.h"
#include "control/protocol.h"
#include "control/reports.h"
#include "f2fs/f2fs_counts.h"
#include "memory/meminfo.h"
#include "inbox/inbox_poller.h"
#include "storage/recycle_bin.h"
#include "storage/storage_roots.h"
#include "storage/tbs_lock.h"

namespace tidyd {
namespace {

std::string apply(std::string_view path) { return apply_file(path, false, canonical_storage_path); }
std::string apply_checked(std::string_view path) { return apply_file(path, true, canonical_storage_path); }

}  // namespace

// The protocol in one place: control's own rows, then a row per command of each subsystem built,
// then the report sections.
void wire_protocol() {
  register_control_commands();
  // A module install can take minutes: beside the loop, like the other slow rows.
  register_command({.word = "APPLY", .match = Match::Word, .runs = Runs::Worker, .handler = apply});
  register_command({.word = "APPLY_CHECKED", .match = Match::Word, .runs = Runs::Worker, .handler = apply_checked});
  register_command({.word = "F2FS_COUNTS", .peer = Peer::Any, .handler = [](std::string_view) { return f2fs_counts_reply(); }});
  register_command({.word = "RECYCLE", .handler = [](std::string_view) { return recycle_list_reply(); }});
  // Tens of thousands of items take seconds: never on the loop.
  register_command({.word = "RECYCLE_RESTORE", .match = Match::Word, .runs = Runs::Worker, .handler = recycle_restore_reply});
  register_command({.word = "RECYCLE_PURGE", .match = Match::Word, .runs = Runs::Worker, .handler = recycle_purge_reply});
  // Both walk every user's app directories: beside the loop.
  register_command({.word = "APP_KERNEL_LIST", .runs = Runs::Worker,
                    .handler = [](std::string_view) { return app_kernel_list_reply(); }});
  register_command({.word = "APP_KERNEL_SET", .match = Match::Word, .runs = Runs::Worker, .handler = app_kernel_set_reply});
  register_command({.word = "INBOX", .handler = [](std::string_view) {
                      start_inbox_poller();
                      return std::string("OK\n");
                    }});

  register_report_section("F2FS", f2fs_report_lines);
  register_report_section("MEM_AVAIL", memory_report_lines);
}

}  // namespace tidyd
