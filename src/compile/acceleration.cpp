#include "compile/acceleration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "compile/compiler_scan.h"
#include "core/command_runner.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/thread_boost.h"
#include "platform/properties.h"

namespace tidyd {
namespace {

constexpr long kMaxCompilerCpus = 32;
constexpr size_t kPropertyValueMax = 91;  // what the platform's property area holds
constexpr size_t kBackupCap = 4096;
constexpr std::string_view kRaisedNice = "-20";
// Defaults put back when the properties still hold our own values from a run that died.
constexpr std::string_view kDefaults[3] = {"4", "", ""};

struct Acceleration {
  std::mutex mu;
  int count = 0;
  std::string saved[3];
  bool set[3] = {};
  ThreadBoost boost;
  CompilerScan scan;
  std::function<bool(pid_t)> accept;  // test seam; empty: every compiler thread
};

Acceleration& state() {
  static Acceleration a;
  return a;
}

bool write_backup(const std::string (&values)[3]) {
  Fd fd(open(paths::host(paths::kCompilerPropertyBackup).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
             0600));
  if (!fd) return false;
  std::string text;
  for (const std::string& v : values) text += v + "\n";
  return write_all(fd.get(), text);
}

void load_saved_values(Acceleration& a) {
  std::string text;
  int err = read_file_capped(paths::kCompilerPropertyBackup, text, kBackupCap);
  if (err == 0 && !text.empty()) {
    if (parse_property_backup(text, a.saved)) return;
    log_line("⚠️编译加速: 属性备份文件已损坏，改用当前值");
  }
  for (int i = 0; i < 3; ++i) a.saved[i] = platform::property_get(paths::kCompilerProperties[i]).value_or("");
  if (a.saved[1] == kRaisedNice)
    for (int i = 0; i < 3; ++i) a.saved[i] = std::string(kDefaults[i]);
  if (!write_backup(a.saved)) log_line("⚠️编译加速: 属性备份文件无法写入");
}

std::string cpu_list(long count) {
  std::string list;
  for (long i = 0; i < count; ++i) list += (i ? "," : "") + std::to_string(i);
  return list;
}

void raise_properties(Acceleration& a) {
  const long cpus = std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, kMaxCompilerCpus);
  const std::string values[3] = {std::to_string(cpus), std::string(kRaisedNice), cpu_list(cpus)};
  for (int i = 0; i < 3; ++i) {
    a.set[i] = platform::property_set(paths::kCompilerProperties[i], values[i]);
    if (!a.set[i]) log_line("⚠️编译加速: 属性 " + std::string(paths::kCompilerProperties[i]) + " 无法设置");
  }
}

void scan_locked(Acceleration& a) {
  a.scan.scan(paths::host("/proc"), [&a](pid_t tid) {
    if (!a.accept || a.accept(tid)) a.boost.boost_thread(tid);
  });
}

void scan_hook() { compiler_scan_now(); }

}  // namespace

bool parse_property_backup(const std::string& text, std::string (&values)[3]) {
  if (text.find('\0') != std::string::npos) return false;
  int n = 0;
  for_each_line(text, [&](std::string_view line, bool had_nl) {
    if (!had_nl || line.size() > kPropertyValueMax) return (n = -1), false;
    values[n++] = std::string(line);
    return n < 3;
  });
  // Our own raised value is never a value from before.
  return n == 3 && values[1] != kRaisedNice;
}

void accelerate_begin() {
  Acceleration& a = state();
  std::lock_guard lock(a.mu);
  if (a.count++ > 0) return;
  // The supervised runner calls this during each compile command while the scan flag is set.
  g_compile_scan_hook.store(scan_hook);
  load_saved_values(a);
  raise_properties(a);
  scan_locked(a);
}

void accelerate_end() {
  Acceleration& a = state();
  std::lock_guard lock(a.mu);
  if (a.count == 0 || --a.count > 0) return;
  a.boost.unboost();
  a.scan.reset();
  bool restored = true;
  for (int i = 0; i < 3; ++i) {
    if (!a.set[i]) continue;
    if (platform::property_set(paths::kCompilerProperties[i], a.saved[i])) a.set[i] = false;
    else restored = false;
  }
  // A property still raised keeps its backup, so that the next run restores it.
  if (restored) unlink(paths::host(paths::kCompilerPropertyBackup).c_str());
  else log_line("❌编译加速: 属性未能恢复，已保留备份文件");
}

void accelerate_recover() {
  Acceleration& a = state();
  std::lock_guard lock(a.mu);
  std::string text, values[3];
  if (a.count > 0 || read_file_capped(paths::kCompilerPropertyBackup, text, kBackupCap) != 0) return;
  if (!parse_property_backup(text, values)) return;  // the next accelerated run deals with it
  bool restored = true;
  for (int i = 0; i < 3; ++i) restored = platform::property_set(paths::kCompilerProperties[i], values[i]) && restored;
  if (restored) unlink(paths::host(paths::kCompilerPropertyBackup).c_str());
}

bool accelerating() {
  Acceleration& a = state();
  std::lock_guard lock(a.mu);
  return a.count > 0;
}

void compiler_scan_set_filter_for_test(std::function<bool(pid_t)> accept) {
  Acceleration& a = state();
  std::lock_guard lock(a.mu);
  a.accept = std::move(accept);
}

void compiler_scan_now() {
  Acceleration& a = state();
  std::lock_guard lock(a.mu);
  if (a.count > 0) scan_locked(a);
}

}  // namespace tidyd
