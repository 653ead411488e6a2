// The rows of the commands the control library serves itself; the other subsystems' rows are
// registered by the daemon's wiring.
#include <mutex>

#include "control/command_table.h"
#include "control/file_table.h"
#include "control/http.h"
#include "control/protocol.h"
#include "control/reports.h"
#include "control/sections.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/schedule.h"
#include "core/settings.h"
#include "core/task_runner.h"
#include "notify/package_index.h"

namespace tidyd {
namespace {

std::string run_log(std::string_view arg) {
  LogWhich which;
  if (arg.empty()) which = LogWhich::All;
  else if (arg == "clean" || arg == "log.md") which = LogWhich::Main;
  else if (arg == "feature" || arg == "feature.log") which = LogWhich::Feature;
  else if (arg == "crash" || arg == "crash.md") which = LogWhich::Error;
  else return "INVALID_TASK\n";
  // A failed truncation is no success: the caller hears the task word refused.
  return clear_log(which) ? "QUEUED\n" : "INVALID_TASK\n";
}

// "RUN log [name]" clears logs; "RUN logcat" and any other word are task identifiers.
std::string run_reply(std::string_view arg) {
  if (arg == "log") return run_log({});
  if (arg.starts_with("log") && arg.size() > 3 && (arg[3] == ' ' || arg[3] == '\t')) return run_log(trim(arg.substr(3)));
  return handle_run(arg);
}

std::string set_reply(std::string_view arg) {
  size_t sp = arg.find(' ');
  if (sp == std::string_view::npos) return "INVALID_SET\n";
  std::string_view key = trim(arg.substr(0, sp));
  std::string_view value = trim(arg.substr(sp + 1));
  if (!validate_main_setting(key, value)) return "INVALID_SET\n";
  {
    std::lock_guard<std::mutex> lock(config_lock());
    if (!config_set(paths::kMainSettings, key, value)) return "INVALID_SET\n";
  }
  if (unsigned bits = main_setting_requests(key)) post_loop_request(bits);
  invalidate_reports();
  return "UPDATED\n";
}

std::string pong(std::string_view) { return "PONG\n"; }

template <std::string (*F)()>
std::string no_arg(std::string_view) {
  return F();
}

std::string disk_both() {
  std::string out = report_disk_data();
  return out + report_disk_all();
}

}  // namespace

void register_control_commands() {
  const CommandHandler http = [](std::string_view request) { return http_response(request); };
  for (const char* word : {"GET /", "OPTIONS ", "POST /"})
    register_command({.word = word, .match = Match::Prefix, .handler = http});
  register_command({.word = "STORAGE_STATS", .match = Match::Payload, .runs = Runs::Worker,
                    .handler = report_storage_stats, .length_field = 1});
  register_command({.word = "UPLOAD", .match = Match::Payload, .handler = upload_reply, .length_field = 2});
  register_command({.word = "REPORT", .handler = no_arg<report_full>, .report = true});
  register_command({.word = "PING", .peer = Peer::Any, .handler = pong});
  register_command({.word = "STATUS", .peer = Peer::Any, .handler = pong});
  register_command({.word = "DISK_DATA", .peer = Peer::Any, .handler = no_arg<report_disk_data>});
  register_command({.word = "DISK_ALL", .peer = Peer::Any, .handler = no_arg<report_disk_all>});
  register_command({.word = "DISK_BOTH", .peer = Peer::Any, .handler = no_arg<disk_both>, .report = true});
  register_command({.word = "READ_FILES", .match = Match::Word, .handler = read_files_reply});
  register_command({.word = "READ_FILE", .match = Match::Word, .handler = read_file_reply});
  register_command({.word = "RUN", .match = Match::Word, .handler = run_reply});
  register_command({.word = "RUN_ALL", .handler = no_arg<handle_run_all>});
  register_command({.word = "STOP", .handler = no_arg<handle_stop>});
  register_command({.word = "SCHEDULE_NEXT", .handler = no_arg<schedule_listing>});
  register_command({.word = "PACKAGE_STATES", .runs = Runs::Worker, .handler = no_arg<PackageIndex::package_states>});
  register_command({.word = "SET", .match = Match::Word, .handler = set_reply});
  register_command({.word = "SECTION_SET", .match = Match::Word, .handler = section_set});
}

}  // namespace tidyd
