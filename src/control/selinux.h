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

// The rules for `ctx`, applied in order through apply_policy_rule, failures logged.
void apply_socket_policy(const SelinuxContexts& ctx);

// The type field of a context ("su" of "u:r:su:s0"); empty unless 1-95 characters of
// [A-Za-z0-9_].
std::string_view context_type(std::string_view context);

// Tries the root managers' policy tools in order; true when one accepted the rule.
bool apply_policy_rule(const std::string& rule);

}  // namespace tidyd
