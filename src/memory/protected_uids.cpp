// The home screen, the keyboard and fixed system packages, by uid. Refreshed lazily on the memory
// thread; readers on other threads see whole values (each uid is an atomic).
#include "memory/protected_uids.h"

#include <atomic>
#include <cstring>

#include "core/fileio.h"
#include "core/paths.h"
#include "memory/proc_read.h"
#include "memory/process_table.h"

namespace tidyd::protected_uids {
namespace {

constexpr long long kRefreshNs = 300LL * 1000000000LL;
constexpr size_t kSystemFileCap = 8192;
constexpr size_t kPackageCap = 79;

struct State {
  std::atomic<int> home{0}, input{0}, a{0}, b{0};
  std::atomic<int> further[8] = {};
  std::atomic<int> further_count{0};
  std::atomic<long long> last_ns{0};
  std::atomic<bool> refreshed{false};
  std::string home_package, input_package;  // memory thread only
};
State g;

// The quoted text after `key`, then `after`, then the next double quote, up to NUL, '"', '/' or
// '>' and at most 79 bytes.
std::string quoted_after(std::string_view text, std::string_view key, std::string_view after) {
  size_t p = text.find(key);
  if (p == std::string_view::npos) return "";
  p = text.find(after, p + key.size());
  if (p == std::string_view::npos) return "";
  p = text.find('"', p + after.size());
  if (p == std::string_view::npos) return "";
  size_t start = p + 1, end = start;
  while (end < text.size() && end - start < kPackageCap && text[end] != '\0' && text[end] != '"' &&
         text[end] != '/' && text[end] != '>')
    ++end;
  return std::string(text.substr(start, end - start));
}

std::string read_system_file(std::string_view path) {
  char buf[kSystemFileCap];
  ssize_t n = process_table::read_small_file(std::string(path).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

template <size_t N>
std::string first_installed(const std::string_view (&list)[N]) {
  for (std::string_view pkg : list)
    if (process_table::uid_of_package(pkg) != 0) return std::string(pkg);
  return "";
}

}  // namespace

std::string home_package_from_roles(std::string_view text) {
  return quoted_after(text, "android.app.role.HOME", "holder");
}

std::string input_package_from_settings(std::string_view text) {
  return quoted_after(text, "default_input_method", "value=");
}

void refresh_now() {
  std::string home = home_package_from_roles(read_system_file(paths::kRolesFile));
  if (home.empty()) home = first_installed(paths::kLauncherFallbacks);
  std::string input = input_package_from_settings(read_system_file(paths::kSecureSettingsFile));
  if (input.empty()) input = first_installed(paths::kInputMethodFallbacks);

  g.home.store(process_table::uid_of_package(home));
  g.input.store(process_table::uid_of_package(input));
  g.a.store(process_table::uid_of_package(paths::kProtectedPackageA));
  g.b.store(process_table::uid_of_package(paths::kProtectedPackageB));
  int count = 0;
  for (std::string_view pkg : paths::kProtectedPackages) {
    int uid = process_table::uid_of_package(pkg);
    if (uid != 0 && count < 8) g.further[count++].store(uid);
  }
  g.further_count.store(count);
  g.home_package = home;
  g.input_package = input;
  g.last_ns.store(mono_ns());
  g.refreshed.store(true);
}

void refresh() {
  if (g.refreshed.load() && mono_ns() - g.last_ns.load() < kRefreshNs) return;
  refresh_now();
}

Snapshot snapshot() {
  Snapshot s;
  s.home_package = g.home_package;
  s.input_package = g.input_package;
  s.home_uid = g.home.load();
  s.input_uid = g.input.load();
  s.package_a_uid = g.a.load();
  s.package_b_uid = g.b.load();
  s.further_count = g.further_count.load();
  for (int i = 0; i < s.further_count; ++i) s.further[i] = g.further[i].load();
  return s;
}

bool is_protected_uid(int uid) {
  if (!process_table::is_app_uid(uid)) return true;
  if (uid == g.home.load() || uid == g.input.load() || uid == g.a.load() || uid == g.b.load())
    return true;
  int n = g.further_count.load();
  for (int i = 0; i < n; ++i)
    if (g.further[i].load() == uid) return true;
  return false;
}

bool is_excluded_from_foreground(int uid) {
  if (!process_table::is_app_uid(uid)) return true;
  return uid == g.input.load() || uid == g.a.load() || uid == g.b.load();
}

void reset_for_test() {
  g.home.store(0);
  g.input.store(0);
  g.a.store(0);
  g.b.store(0);
  g.further_count.store(0);
  g.refreshed.store(false);
  g.home_package.clear();
  g.input_package.clear();
}

}  // namespace tidyd::protected_uids
