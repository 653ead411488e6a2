#include "storage/builtin_lists.h"

#include "core/builtin_rules.h"
#include "core/fileio.h"

namespace tidyd {

std::vector<std::string_view> builtin_list(std::string_view name) {
  std::string_view text = builtin_rule_text(name);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = trim(text.substr(i, j - i));
    if (!line.empty() && line[0] != '#') out.push_back(line);
    i = j + 1;
  }
  return out;
}

}  // namespace tidyd
