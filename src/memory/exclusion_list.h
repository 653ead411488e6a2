// Process names that memory management never freezes or kills: fixed entries plus the user's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tidyd {

class ExclusionList {
 public:
  // The fixed entries and then the comma-separated `extra` entries, each trimmed of blanks.
  static ExclusionList with_builtins(std::string_view extra);
  // Adds one entry: a plain name (matched exactly) or a shell pattern, "!" inverting it.
  void add(std::string_view entry);
  bool matches(std::string_view name) const;
  bool empty() const { return names_.empty() && patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool inverted;
  };
  std::unordered_set<std::string> names_;
  std::vector<Pattern> patterns_;
};

// The list the memory thread loaded last (empty until it loads one). Any thread may ask.
void publish_exclusions(std::shared_ptr<const ExclusionList> list);
bool is_excluded_process(std::string_view name);

}  // namespace tidyd
