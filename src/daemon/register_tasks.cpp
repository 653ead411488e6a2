#include "daemon/register_tasks.h"

#include "notify/notifier.h"
#include "core/services.h"
#include "core/task_table.h"
#include "compile/compile_run.h"
#include "compile/compile_thread.h"
#include "dbopt/database_task.h"
#include "dbopt/vacuum_guard.h"
#include "f2fs/f2fs_task.h"
#include "memory/ram_suppressor.h"
#include "storage/clean_tasks.h"
#include "storage/redirect_monitor.h"
#include "storage/deep_tasks.h"
#include "storage/empty_clean.h"
#include "storage/rule_files.h"
#include "storage/guilei_task.h"
#include "storage/logcat_task.h"
#include "storage/media_delete.h"
#include "storage/media_scan.h"
#include "storage/wyy_task.h"

namespace tidyd {
namespace {

// Stands in for a task whose subsystem is not in this build yet.
template <int Code>
int not_built() {
  return task_not_built(Code);
}

void register_tasks() {
  // One line per task; each subsystem replaces its own line with its task function.
  register_task(kTaskF2fs, run_f2fs_task);
  register_task(kTaskEmpty, run_empty_task);
  register_task(kTaskRegular, run_regular_task);
  register_task(kTaskQq, run_qq_task);
  register_task(kTaskWx, run_wx_task);
  register_task(kTaskDy, run_dy_task);
  register_task(kTaskApp, run_app_task);
  register_task(kTaskSystem, run_system_task);
  register_task(kTaskScan, run_scan_task);
  register_task(kTaskGuilei, run_classify_task);
  register_task(kTaskDatabase, run_database_task);
  register_task(kTaskLogcat, run_logcat_task);
  register_task(kTaskLog, not_built<kTaskLog>);  // never queued: "RUN log" clears the logs
  register_task(kTaskWyy, run_wyy_task);
  register_task(kTaskDex2, run_compile_task);
  register_task(kTaskMediascan, run_media_scan);
  register_task(kTaskMediadel, run_media_delete);
}

void register_hooks() {
  ServiceHooks& h = service_hooks();
  h.notify_async = [](std::string_view title, std::string_view message) {
    Notifier::notify_async(title, message);
  };
  // Rule reload (loop request 0x10 and the first start): set by the cleaning engine.
  h.reload_rules = reload_rule_files;
  // Policy threads: a slot without a body never starts. Each subsystem fills its own.
  h.memory = {[] { RamSuppressor::instance().body(); }, [] { RamSuppressor::instance().prepare(); },
              [] { RamSuppressor::instance().request_stop(); }, [] { RamSuppressor::instance().request_reload(); }};
  h.redirect = {run_redirect_monitor, prepare_redirect_monitor, wake_redirect_monitor, reload_redirect_monitor};
  h.compile = {compile_thread_body, compile_thread_prepare, compile_thread_stop, compile_thread_wake};
  h.compile_first_start = compile_first_start;
}

}  // namespace

void register_daemon_components() {
  register_tasks();
  register_hooks();
  // SQLite's temporary directory is process-wide: set before any connection exists.
  dbopt::use_own_temp_dir();
}

}  // namespace tidyd
