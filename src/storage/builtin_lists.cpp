/*
 * Gathers the rules of one built-in text into a vector of views, so no characters are copied.
 */
#include "storage/builtin_lists.h"

#include "core/builtin_rules.h"
#include "core/fileio.h"

namespace tidyd {

std::vector<std::string_view> builtin_list(std::string_view name) {
  std::vector<std::string_view> out;
  for_each_rule_line(builtin_rule_text(name), [&](std::string_view rule) { out.push_back(rule); });
  return out;
}

}  // namespace tidyd
