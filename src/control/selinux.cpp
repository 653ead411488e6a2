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

constexpr size_t kToolOutputCap = 65536;

// What the policy tools print about a statement they refused (they exit 0 all the same).
bool error_line(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view w : {"error", "unknown", "invalid", "fail", "not found", "cannot", "syntax"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Which rules the tool's output refuses: those its error lines name, or all of them when an
// error line names none.
std::vector<bool> accepted_by_output(const std::vector<std::string>& rules, const std::string& out) {
  std::vector<bool> ok(rules.size(), true);
  bool errors = false, named = false;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = std::string_view(out).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (!error_line(line)) continue;
    errors = true;
    for (size_t i = 0; i < rules.size(); ++i)
      if (line.find(rules[i]) != std::string_view::npos) {
        ok[i] = false;
        named = true;
      }
  }
  if (errors && !named) ok.assign(rules.size(), false);
  return ok;
}

std::string joined(const std::vector<std::string>& rules) {
  std::string out;
  for (const std::string& r : rules) out += (out.empty() ? "" : "; ") + r;
  return out;
}

}  // namespace

std::vector<bool> apply_policy_rules(const std::vector<std::string>& rules) {
  if (rules.empty()) return {};
  // ksud and apd take the statements as one string; magiskpolicy takes one argument each.
  struct Tool {
    std::string_view path;
    Argv argv;
    bool one_string;
  };
  const Tool tools[] = {
      {paths::kKsudPaths[0], {"ksud", "sepolicy", "patch"}, true},
      {paths::kKsudPaths[1], {"ksud", "sepolicy", "patch"}, true},
      {paths::kApdPath, {"apd", "sepolicy", "--live"}, true},
      {paths::kApatchMagiskPolicyPath, {"magiskpolicy", "--live"}, false},
      {paths::kMagiskPolicyPaths[0], {"magiskpolicy", "--live"}, false},
      {paths::kMagiskPolicyPaths[1], {"magiskpolicy", "--live"}, false},
  };
  for (const Tool& t : tools) {
    Argv argv = t.argv;
    if (t.one_string)
      argv.push_back(joined(rules));
    else
      argv.insert(argv.end(), rules.begin(), rules.end());
    // Each call reloads the whole policy: one call for every rule.
    std::string out;
    if (run_capture(t.path, argv, out, kToolOutputCap, Lookup::Path, Stderr::Merge)) return accepted_by_output(rules, out);
  }
  return std::vector<bool>(rules.size(), false);
}

bool apply_policy_rule(const std::string& rule) { return apply_policy_rules({rule})[0]; }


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

SelinuxContexts read_selinux_contexts() {
  return {read_self_context(), read_label(paths::kSocketPath), read_label(paths::kSocketDir)};
}

void apply_socket_policy(const SelinuxContexts& ctx) {
  if (!ctx.self) log_line("控制UDS SELinux进程域读取失败");
  std::vector<std::string> rules;
  std::vector<std::string> failure_lines;  // what a refusal of the rule at the same index logs
  auto add = [&](std::string rule, std::string failure) {
    failure_lines.push_back(failure.empty() ? "控制UDS SELinux规则应用失败: " + rule : std::move(failure));
    rules.push_back(std::move(rule));
  };
  const std::string self(ctx.self ? context_type(*ctx.self) : std::string_view());
  if (!self.empty()) {
    add("typeattribute " + self + " mlstrustedsubject", {});
    add("allow appdomain " + self + " unix_stream_socket { connectto read write getattr getopt setopt ioctl }", {});
  }
  const std::string sock(ctx.socket ? context_type(*ctx.socket) : std::string_view());
  if (!sock.empty()) {
    add("typeattribute " + sock + " mlstrustedobject", "控制UDS SELinux socket文件MLS规则应用失败");
    add("allow appdomain " + sock + " sock_file { open read write getattr ioctl }", {});
  }
  const std::string dir(ctx.socket_dir ? context_type(*ctx.socket_dir) : std::string_view());
  if (!dir.empty()) add("allow appdomain " + dir + " dir { search getattr }", {});
  const std::vector<bool> ok = apply_policy_rules(rules);
  for (size_t i = 0; i < rules.size(); ++i)
    if (!ok[i]) log_line(failure_lines[i]);
}

// The labels are read as they are at this moment, so the socket and its directory must already
// exist; otherwise their rules are left out.
void apply_selinux_rules() { apply_socket_policy(read_selinux_contexts()); }

}  // namespace tidyd
