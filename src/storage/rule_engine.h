// The rule engine: patterns compiled into trees and walked over the file system; every matched
// entry goes through remove_entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/exclusion_set.h"
#include "storage/pattern_tree.h"

namespace tidyd {

// A built-in list followed by extra strings (the rules file's lines).
struct PatternList {
  std::vector<std::string_view> builtin;
  const std::vector<std::string>* extra = nullptr;
  size_t size() const { return builtin.size() + (extra ? extra->size() : 0); }
};

struct CompiledRules {
  std::vector<CompiledPattern> absolute;
  std::vector<CompiledPattern> relative;
  std::vector<std::string> excluded;  // rules-file lines an exclusion dropped, as written
};

// Forced entries first (mode 2, never filtered), then ordinary ones (mode 1) that are not
// themselves excluded; every entry normalised and screened, unsafe ones dropped.
CompiledRules compile_rules(const PatternList& forced, const PatternList& ordinary,
                            const ExclusionSet& exclusions);

// Compiles, walks and removes; returns the number of removed entries.
uint32_t run_rules(const PatternList& forced, const PatternList& ordinary,
                   const ExclusionSet& exclusions);

// Walks one compiled tree from `start` (a device path: "/" for absolute patterns, the working
// directory for relative ones). Exposed for tests and benchmarks.
uint32_t walk_tree(PatternTree& tree, const ExclusionSet& exclusions, std::string_view start);

// The device path relative patterns are walked from (the working directory).
std::string relative_walk_start();

// Test seam: at most n threads share one directory of a walk (1: no split; 0: the default).
void set_walk_share_limit_for_test(int n);

// The built-in exclusions followed by `extra`.
ExclusionSet build_exclusions(const std::vector<std::string>* extra);

}  // namespace tidyd
