// The compiled form of a set of patterns: a tree of path components shared by common leading
// paths, matched against directory entries without allocating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/component.h"

namespace tidyd {

enum PatternMode : uint8_t { kOrdinary = 1, kForced = 2 };

struct CompiledPattern {
  std::string text;  // normalised
  uint8_t mode;
};

struct PatternNode {
  Component comp;
  uint8_t terminal = 0;         // PatternMode bits of the patterns that end here
  bool forced_below = false;    // a forced pattern ends here or in the subtree
  std::vector<uint32_t> literals;      // Literal children (sorted by key when 5 or more)
  std::vector<uint32_t> literal_keys;  // their keys, parallel to `literals` when sorted
  std::vector<uint32_t> wild_first;    // wildcard children with a first literal character, by it
  std::vector<uint32_t> wild_other;    // wildcard children without one
  bool has_children() const {
    return !literals.empty() || !wild_first.empty() || !wild_other.empty();
  }
  bool only_literals() const {
    return !literals.empty() && wild_first.empty() && wild_other.empty();
  }
};

class PatternTree {
 public:
  // Node 0 is the start directory; components are split at "/", empty ones skipped.
  explicit PatternTree(const std::vector<CompiledPattern>& patterns);

  const PatternNode& node(uint32_t i) const { return nodes_[i]; }
  PatternNode& mutable_node(uint32_t i) { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }

  // Tests `name` against the children of node `n`: ORs their terminal bits into `flags` and
  // appends those with children of their own to `next` when the entry may be a directory.
  void match(uint32_t n, std::string_view name, bool may_be_dir, uint8_t& flags,
             std::vector<uint32_t>& next) const;

  // The literal child of `n` spelled exactly `text`, or 0.
  uint32_t literal_child(uint32_t n, std::string_view text) const;

 private:
  void finish(uint32_t n);
  std::vector<PatternNode> nodes_;
};

uint32_t literal_key(std::string_view name);  // of the lowercased name

}  // namespace tidyd
