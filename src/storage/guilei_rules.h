// The classification rules of "文件归类.md": one rule a line, "sources+patterns+target", the
// sources and patterns separated by "&".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/component.h"

namespace tidyd {

struct ClassifyRule {
  std::vector<std::string> sources;  // below the storage base ("0/Download"), may hold wildcards
  std::vector<Component> patterns;
  std::string target;                // below the storage base
  bool complex = false;              // some pattern is not a bare "*": the sources are walked deep
};

// Parses a rules text. Lines that cannot be used are skipped, and so are sources and targets
// outside shared storage or refused by the safety screen.
std::vector<ClassifyRule> parse_classify_rules(std::string_view text);

// The rules of the daemon's in-memory copy of the file (loaded from the file on first use).
std::vector<ClassifyRule> load_classify_rules();

// `path` is `dir` or lies inside it: whole components, ASCII case-insensitive.
bool path_within(std::string_view path, std::string_view dir);

}  // namespace tidyd
