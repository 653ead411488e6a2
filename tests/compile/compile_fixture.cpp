#include "compile/compile_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "compile/acceleration.h"
#include "compile/compile_guard.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/property_tools.h"
#include "notify/notifier.h"

namespace tidyd::test {
namespace {

constexpr std::string_view kOomFile = "/oom_score_adj";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

CompileDevice::CompileDevice(const std::vector<std::string>& options) : dev_(options) {
  install_property_tools();  // the device's getprop and setprop keep the property files
  log_reset_for_test();
  Notifier::progress_reset_for_test();
  write_file(dev_.host(kOomFile), "0\n");
  compile_guard_set_oom_path_for_test(std::string(kOomFile));
  // The scan of the real /proc boosts only this device's fake compilers.
  compiler_scan_set_filter_for_test([dir = dev_.dir()](pid_t tid) {
    return read_file("/proc/" + std::to_string(tid) + "/cmdline").find(dir) != std::string::npos;
  });
  g_cancel.store(false);
}

CompileDevice::~CompileDevice() {
  Notifier::progress_reset_for_test();
  Notifier::wait_idle(3000);
  compile_guard_set_oom_path_for_test("");
  compiler_scan_set_filter_for_test(nullptr);
  runner_set_supervised_limit_for_test(0);
  g_cancel.store(false);
  log_reset_for_test();
}

void CompileDevice::settings(std::string_view text) { write_file(host(paths::kCompileSettings), text); }

void CompileDevice::packages(std::string_view table) {
  write_file(dev_.dir() + "/fixtures/packages", table);
  std::istringstream in{std::string(table)};
  std::string list;
  for (std::string name, uid, rest; in >> name >> uid && std::getline(in, rest);)
    list += name + " " + uid + " 0 /data/user/0/" + name + " default:targetSdkVersion=34 3003 0 1 1 @system\n";
  write_file(host(paths::kSystemPackageList), list);
}

void CompileDevice::compile_fixture(std::string_view lines) { write_file(dev_.dir() + "/fixtures/compile", lines); }

void CompileDevice::fail(std::string_view name, std::string_view status) {
  make_dirs(dev_.dir() + "/fixtures/fail");
  write_file(dev_.dir() + "/fixtures/fail/" + std::string(name), status);
}

std::string CompileDevice::property(std::string_view name) const {
  std::string p = host(paths::kPropertyDir) + "/" + std::string(name);
  return exists(p) ? trimmed(read_file(p)) : "<absent>";
}

void CompileDevice::set_property(std::string_view name, std::string_view value) {
  write_file(host(paths::kPropertyDir) + "/" + std::string(name), value);
}

std::string CompileDevice::oom() const { return trimmed(read_file(host(kOomFile))); }
std::string CompileDevice::main_log() const { return read_file(host(paths::kMainLog)); }
std::string CompileDevice::crash_log() const { return read_file(host(paths::kCrashLog)); }
std::string CompileDevice::feature_log() const { return read_file(host(paths::kFeatureLog)); }

std::vector<std::vector<std::string>> CompileDevice::compile_calls() const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : dev_.journal_calls()) {
    size_t at = c.size() > 2 && c[0] == "cmd" && c[1] == "package" && c[2] == "compile" ? 3
                : c.size() > 1 && c[0] == "pm" && c[1] == "compile"                    ? 2
                                                                                         : 0;
    if (!at) continue;
    std::vector<std::string> call{c[0]};
    call.insert(call.end(), c.begin() + static_cast<long>(at), c.end());
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> CompileDevice::progress_posts() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& c : dev_.journal_calls()) {
    if (c.empty() || c[0] != "am" || c.size() < 2 || c[1] != "broadcast") continue;
    std::string title, message;
    bool progress = false;
    for (size_t i = 0; i + 1 < c.size(); ++i) {
      if (c[i] == "-a" && c[i + 1] == paths::kActionProgress) progress = true;
      if (c[i] == "--es" && i + 2 < c.size() && c[i + 1] == "title") title = c[i + 2];
      if (c[i] == "--es" && i + 2 < c.size() && c[i + 1] == "message") message = c[i + 2];
    }
    if (progress) out.emplace_back(title, message);
  }
  return out;
}

std::vector<pid_t> CompileDevice::compilers() const {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    if (trimmed(read_file(base + "/comm")) != "dex2oat") continue;
    std::string state = read_file(base + "/stat");
    size_t close = state.rfind(')');
    if (close == std::string::npos || state.compare(close + 2, 1, "Z") == 0) continue;
    // The compiler's own child between its fork and its exec still carries the name.
    const std::string ppid = std::to_string(std::atoi(state.c_str() + close + 4));
    if (trimmed(read_file("/proc/" + ppid + "/comm")) == "dex2oat") continue;
    // The fake tool's copy of its command line names the device.
    if (read_file(base + "/cmdline").find(dev_.dir()) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

}  // namespace tidyd::test
