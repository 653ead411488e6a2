// Exclusions: names (no "/") protect every path that contains them; paths protect themselves and
// everything below. Stored lowercased; tests are ASCII case-insensitive.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd {

class ExclusionSet {
 public:
  // Adds one entry (trimmed text of an exclusion line). Path entries are normalised like
  // patterns; entries with "." or ".." components are dropped.
  void add(std::string_view entry);
  void add_all(const std::vector<std::string>& entries);

  bool has_names() const { return !names_.entries.empty(); }
  bool has_paths() const { return !paths_.entries.empty(); }
  // `text` contains a name exclusion.
  bool name_hit(std::string_view text) const;
  // `path` equals or lies below a path exclusion.
  bool path_hit(std::string_view path) const;
  // Some path exclusion lies strictly below `path`: removing `path` whole would take it along.
  bool path_below(std::string_view path) const;

 private:
  struct Kind {
    std::vector<std::string> entries;
    std::bitset<256> first;
    std::vector<unsigned> bucket[256];  // indices of entries by first character
    size_t shortest = 0;
    void insert(std::string lowered);
  };
  Kind names_;
  Kind paths_;
};

bool is_excluded(std::string_view path, const ExclusionSet& set);

}  // namespace tidyd
