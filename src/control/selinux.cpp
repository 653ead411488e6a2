/*
 * Builds SELinux policy rules from the labels found on the running system and loads them through
 * whichever root manager's tool works. The contexts of the process, the socket and its directory
 * are read first, then each is cut down to its type, and the type is put into the rule texts. The
 * three targets are independent: a missing context or a failed rule leaves the others to be
 * applied. Failures are logged and not returned to the caller.
 */
#include "control/selinux.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/command_runner.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// A label longer than this makes lgetxattr fail, so it counts as unreadable and is not cut short.
constexpr size_t kContextMax = 255;
constexpr size_t kTypeMax = 95;

std::optional<std::string> read_self_context() {
  Fd fd(open(paths::host("/proc/self/attr/current").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[kContextMax];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Reads the label of the path itself and doesn't follow a symbolic link in its last component.
std::optional<std::string> read_label(std::string_view path) {
  char buf[kContextMax];
  ssize_t n = lgetxattr(paths::host(path).c_str(), "security.selinux", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void apply_or_log(const std::string& rule) {
  if (!apply_policy_rule(rule)) log_line("控制UDS SELinux规则应用失败: " + rule);
}

}  // namespace

// For "u:object_r:tmpfs:s0" the colons at 1 and 10 leave "tmpfs:s0", and the next colon ends the
// type at "tmpfs". The separator set has an explicit length of 3 because a NUL would otherwise end
// the literal early. The result points into `ctx`, which must outlive it.
std::string_view context_type(std::string_view ctx) {
  size_t first = ctx.find(':');
  if (first == std::string_view::npos) return {};
  size_t second = ctx.find(':', first + 1);
  if (second == std::string_view::npos) return {};
  std::string_view rest = ctx.substr(second + 1);
  // The kernel ends a context with a NUL (or a line feed); either ends the type.
  std::string_view type = rest.substr(0, rest.find_first_of(std::string_view(":\n\0", 3)));
  if (type.empty() || type.size() > kTypeMax) return {};
  // The type is pasted into rule text, so a space, brace or other sign that could change the
  // rule's meaning is refused.
  for (char c : type) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return {};
  }
  return type;
}

// The rule travels as a single argument, spaces included. The first tool that succeeds ends the
// search; one that fails just passes the rule on to the next.
bool apply_policy_rule(const std::string& rule) {
  struct Tool {
    std::string_view path;
    Argv argv;
  };
  const Tool tools[] = {
      {paths::kKsudPaths[0], {"ksud", "sepolicy", "patch", rule}},
      {paths::kKsudPaths[1], {"ksud", "sepolicy", "patch", rule}},
      {paths::kApdPath, {"apd", "sepolicy", "--live", rule}},
      {paths::kMagiskPolicyPaths[0], {"magiskpolicy", "--live", rule}},
      {paths::kMagiskPolicyPaths[1], {"magiskpolicy", "--live", rule}},
  };
  for (const Tool& t : tools)
    if (run_quiet(t.path, t.argv)) return true;
  return false;
}

SelinuxContexts read_selinux_contexts() {
  return {read_self_context(), read_label(paths::kSocketPath), read_label(paths::kSocketDir)};
}

// Connecting to a filesystem socket needs search on its directory, write on the socket file and
// connectto on the listening process, hence allow rules for all three types. The MLS attributes
// are needed as well, because app processes carry categories of their own that allow rules don't
// override.
void apply_socket_policy(const SelinuxContexts& ctx) {
  if (!ctx.self) log_line("控制UDS SELinux进程域读取失败");
  const std::string self(ctx.self ? context_type(*ctx.self) : std::string_view());
  if (!self.empty()) {
    apply_or_log("typeattribute " + self + " mlstrustedsubject");
    apply_or_log("allow appdomain " + self + " unix_stream_socket { connectto read write getattr getopt setopt ioctl }");
  }
  const std::string sock(ctx.socket ? context_type(*ctx.socket) : std::string_view());
  if (!sock.empty()) {
    if (!apply_policy_rule("typeattribute " + sock + " mlstrustedobject"))
      log_line("控制UDS SELinux socket文件MLS规则应用失败");
    apply_or_log("allow appdomain " + sock + " sock_file { open read write getattr ioctl }");
  }
  const std::string dir(ctx.socket_dir ? context_type(*ctx.socket_dir) : std::string_view());
  if (!dir.empty()) apply_or_log("allow appdomain " + dir + " dir { search getattr }");
}

// The labels are read as they are at this moment, so the socket and its directory must already
// exist; otherwise their rules are left out.
void apply_selinux_rules() { apply_socket_policy(read_selinux_contexts()); }

}  // namespace tidyd
