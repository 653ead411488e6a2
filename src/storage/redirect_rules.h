// The redirect monitor's rules file: move rules (sources + patterns + target) and mount rules
// (sources + target), behind the file's master switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/component.h"

namespace tidyd {

struct RedirectRule {
  std::vector<std::string> sources;  // device paths, wildcards expanded
  std::vector<Component> patterns;   // empty: every name
  std::string target;                // device path
  bool mount = false;
  bool target_ready = false;
};

struct RedirectRules {
  std::vector<RedirectRule> rules;
  // Rule lines the screen refused, each with its reason (for the feature log).
  std::vector<std::string> refused;
};

// Reads the rules of `text`. No true "开关=" line, or a switch line that is no boolean, gives no
// rules at all. Wildcard sources become the existing directories they match now.
RedirectRules parse_redirect_rules(std::string_view text);

// Reads the rules file (a missing file gives no rules).
RedirectRules read_redirect_rules();

// True when `name` matches one of the rule's patterns (or the rule has none).
bool redirect_name_matches(const RedirectRule& rule, std::string_view name);

// Every existing directory that `pattern` (a normalised device path whose components may hold
// wildcards) names now, in name order per level. A pattern without wildcards is returned as it is.
std::vector<std::string> expand_redirect_source(const std::string& pattern);

}  // namespace tidyd
