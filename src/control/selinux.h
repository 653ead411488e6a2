// SELinux rules that let app domains reach the filesystem control socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

// Run once by the start-up thread: reads the contexts below and applies their rules.
void apply_selinux_rules();

// The security contexts the rules are made from; none when unreadable.
struct SelinuxContexts {
  std::optional<std::string> self;        // the daemon's own process
  std::optional<std::string> socket;      // the filesystem control socket
  std::optional<std::string> socket_dir;  // its directory
};
SelinuxContexts read_selinux_contexts();

// The rules for `ctx`, applied in one call of apply_policy_rules, each refusal logged.
void apply_socket_policy(const SelinuxContexts& ctx);

// The type field of a context ("su" of "u:r:su:s0"); empty unless 1-95 characters of
// [A-Za-z0-9_].
std::string_view context_type(std::string_view context);

// Sends every rule to the first of the root managers' policy tools that runs, in one call (each
// call reloads the whole policy). The tools exit 0 even on a bad statement, so what they print
// decides which rules went in: one flag per rule.
std::vector<bool> apply_policy_rules(const std::vector<std::string>& rules);
// One rule the same way; true when it went in.
bool apply_policy_rule(const std::string& rule);

}  // namespace tidyd
