// The two user-editable rule files (cleaning rules and exclusions) and their published snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

struct RuleFiles {
  std::vector<std::string> rules;
  std::vector<std::string> exclusions;
};

// Lines of a rule file's text: trimmed, empty lines and "#" comments dropped, file order kept.
std::vector<std::string> parse_rule_lines(std::string_view text);
// Reads one rule file (device path); missing or unreadable gives an empty list.
std::vector<std::string> read_rule_file(std::string_view path);

// Reads both files and publishes a new snapshot. A task holding an older one keeps it alive.
void reload_rule_files();
// The published snapshot, loading one on first use.
std::shared_ptr<const RuleFiles> current_rule_files();

}  // namespace tidyd
