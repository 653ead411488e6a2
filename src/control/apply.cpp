#include "control/apply.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command_runner.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kPathMin = 2;
constexpr size_t kPathMax = 480;
// Must equal the exit status written out in kCheckedScript below.
constexpr int kRefusedStatus = 3;

// The shell never sees the path in its command text: it arrives as a positional argument.
constexpr std::string_view kApplyScript = "exec \"$@\"";
// After the shift, "$@" holds the installer command and the zip. exec replaces the shell, so the
// status seen by apply_file is the installer's own.
constexpr std::string_view kCheckedScript =
    "unzip=$1 zip=$2\n"
    "shift 2\n"
    "\"$unzip\" -tq \"$zip\" >/dev/null 2>&1 || exit 3\n"
    "\"$unzip\" -p \"$zip\" module.prop >/dev/null 2>&1 || exit 3\n"
    "exec \"$@\"\n";

bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

bool path_ok(std::string_view p) {
  if (p.size() < kPathMin || p.size() > kPathMax || p[0] != '/') return false;
  // Two dots are refused anywhere, even inside a file name such as a..b.
  if (p.find("..") != std::string_view::npos) return false;
  for (char c : p)
    if (!allowed_char(c)) return false;
  return true;
}

bool executable(std::string_view device_path) { return access(paths::host(device_path).c_str(), X_OK) == 0; }

// The installer of whichever root manager the device has: program words before the zip path.
bool installer(Argv& out) {
  // The first executable found wins, and out stays untouched when there is none.
  for (std::string_view p : paths::kKsudPaths)
    if (executable(p)) return out = {paths::host(p), "module", "install"}, true;
  if (executable(paths::kApdPath)) return out = {paths::host(paths::kApdPath), "module", "install"}, true;
  for (std::string_view p : paths::kMagiskPaths)
    if (executable(p)) return out = {paths::host(p), "--install-module"}, true;
  return false;
}

}  // namespace

std::string apply_file(std::string_view arg, bool checked, std::string (*storage_path)(std::string_view)) {
  const std::string path = arg.starts_with(paths::kImportPrefix) ? std::string(arg) : storage_path(arg);
  if (!path_ok(path)) return "INVALID_PATH\n";
  const std::string host = paths::host(path);
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "MISSING_FILE\n";

  Argv tool;
  if (!installer(tool)) return "APPLY_FAIL\n";
  Argv argv{"sh", "-c", std::string(checked ? kCheckedScript : kApplyScript), "sh"};
  if (checked) argv.insert(argv.end(), {paths::host(paths::kUnzip), host});
  argv.insert(argv.end(), tool.begin(), tool.end());
  argv.push_back(host);

  BackgroundChild child;
  if (!spawn_background(paths::kSh, argv, child)) return "APPLY_FAIL\n";
  if (!wait_background(child, kInstallLimitMs)) {
    kill_background(child);
    return "APPLY_FAIL\n";
  }
  if (child.status >= 0 && WIFEXITED(child.status)) {
    int code = WEXITSTATUS(child.status);
    if (code == 0) return "OK\n";
    if (checked && code == kRefusedStatus) return "APPLY_REFUSED\n";
  }
  return "APPLY_FAIL\n";
}

}  // namespace tidyd
