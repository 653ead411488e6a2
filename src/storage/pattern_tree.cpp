#include "storage/pattern_tree.h"

#include <algorithm>
#include <numeric>

#include "storage/path_components.h"

namespace tidyd {
namespace {

void split_components(std::string_view t, std::vector<std::string_view>& out) {
  out.clear();
  for_each_component(t, [&out](std::string_view c) {
    out.push_back(c);
    return true;
  });
}

constexpr size_t kMaxComponent = 255;

// Open-addressing index from (parent node, component text) to the child node, so that
// patterns with a common leading path share its nodes without sorting the patterns.
class ChildIndex {
 public:
  // The capacity is a power of two, at least twice `expected`: 8 gives 16, 9 gives 32. find masks
  // with it, and its probe loop ends because free slots remain.
  explicit ChildIndex(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
    parents_.reserve(expected);
  }
  // The slot for (parent, text): holds the child's id, or 0 when there is none yet.
  uint32_t& find(const std::vector<PatternNode>& nodes, uint32_t parent, std::string_view text) {
    uint64_t h = 1469598103934665603ull ^ parent;
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h ^ (h >> 29)) & mask;; i = (i + 1) & mask) {
      uint32_t id = slots_[i];
      // 0 can mark a free slot because node 0, the start directory, is never a child. Parent and
      // text are compared as well, since different pairs can hash alike.
      if (id == 0 || (parents_[id] == parent && nodes[id].comp.text == text)) return slots_[i];
    }
  }
  void set_parent(uint32_t id, uint32_t parent) {
    if (parents_.size() <= id) parents_.resize(id + 1);
    parents_[id] = parent;
  }

 private:
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> parents_;
};

}  // namespace

// Hashes the lowercased bytes, so "Cache" and "cache" share a key.
uint32_t literal_key(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(ascii_lower(c));
    h *= 16777619u;
  }
  return h;
}

PatternTree::PatternTree(const std::vector<CompiledPattern>& patterns) {
  // An upper bound of the node count: nodes_ never moves while the build holds references.
  size_t total = 1;
  // "a/b/c" has 2 slashes and so counts 3 nodes, 4 with the start directory.
  for (const CompiledPattern& p : patterns)
    total += static_cast<size_t>(std::count(p.text.begin(), p.text.end(), '/')) + 1;
  nodes_.reserve(total);
  nodes_.emplace_back();
  ChildIndex index(total);
  index.set_parent(0, 0);
  // Neighbouring patterns mostly share their leading path: the previous pattern's nodes are
  // reused for the components both have in common, and only the rest is looked up.
  std::vector<std::string_view> comps, prev;
  std::vector<uint32_t> chain;  // nodes of `prev`'s components
  for (const CompiledPattern& p : patterns) {
    split_components(p.text, comps);
    bool ok = !comps.empty();
    for (std::string_view c : comps) ok = ok && c.size() <= kMaxComponent;
    // Skipped before `chain` and `prev` change, so those two go on describing the same earlier
    // pattern.
    if (!ok) continue;
    size_t common = 0;
    while (common < comps.size() && common < prev.size() && comps[common] == prev[common]) ++common;
    // After "a/b/c", the pattern "a/b/d" has 2 components in common: the chain is cut to the nodes
    // of a and b, and only d is looked up, below b.
    chain.resize(common);
    uint32_t at = common ? chain.back() : 0;
    for (size_t k = common; k < comps.size(); ++k) {
      std::string_view c = comps[k];
      uint32_t& slot = index.find(nodes_, at, c);
      if (slot == 0) {
        uint32_t id = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_.back().comp = classify_component(c);
        index.set_parent(id, at);
        const Component& k = nodes_.back().comp;
        PatternNode& parent = nodes_[at];
        if (k.kind == ComponentKind::Literal) parent.literals.push_back(id);
        else if (k.has_first) parent.wild_first.push_back(id);
        else parent.wild_other.push_back(id);
        // `slot` is still a valid reference: adding a node grows other vectors, not the slot
        // table.
        slot = id;
      }
      at = slot;
      chain.push_back(at);
    }
    // Equal patterns end at the same node and their modes combine: 1 and 2 give 3.
    nodes_[at].terminal |= p.mode;
    prev.swap(comps);
  }
  for (uint32_t n = static_cast<uint32_t>(nodes_.size()); n-- > 0;) finish(n);
}

// Children are finished before their parent (they have higher indices).
void PatternTree::finish(uint32_t n) {
  PatternNode& nd = nodes_[n];
  nd.forced_below = (nd.terminal & kForced) != 0;
  for (const auto* group : {&nd.literals, &nd.wild_first, &nd.wild_other})
    for (uint32_t c : *group) nd.forced_below = nd.forced_below || nodes_[c].forced_below;
  std::sort(nd.wild_first.begin(), nd.wild_first.end(),
            [&](uint32_t a, uint32_t b) { return nodes_[a].comp.first < nodes_[b].comp.first; });
  // This threshold must equal the one in match, which reads literal_keys from 5 literals on.
  // Sorting positions instead of the keys themselves lets ids and keys be reordered alike and stay
  // parallel.
  if (nd.literals.size() >= 5) {
    std::vector<uint32_t> keys(nd.literals.size());
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = literal_key(nodes_[nd.literals[i]].comp.text);
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<uint32_t> lits(order.size());
    nd.literal_keys.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      lits[i] = nd.literals[order[i]];
      nd.literal_keys[i] = keys[order[i]];
    }
    nd.literals = std::move(lits);
  }
}

void PatternTree::match(uint32_t n, std::string_view name, bool may_be_dir, uint8_t& flags,
                        std::vector<uint32_t>& next) const {
  const PatternNode& nd = nodes_[n];
  auto hit = [&](uint32_t c) {
    const PatternNode& ch = nodes_[c];
    // Earlier contents of `flags` and `next` are kept, so results for several nodes can be
    // gathered in the same pair.
    flags |= ch.terminal;
    if (may_be_dir && ch.has_children()) next.push_back(c);
  };
  if (name.empty()) return;
  char first = ascii_lower(name[0]);
  const std::vector<uint32_t>& lits = nd.literals;
  if (lits.size() >= 5) {
    uint32_t key = literal_key(name);
    auto it = std::lower_bound(nd.literal_keys.begin(), nd.literal_keys.end(), key);
    // Different names can share a key, so the whole run of equal keys is walked and each candidate
    // compared in full.
    for (; it != nd.literal_keys.end() && *it == key; ++it) {
      uint32_t c = lits[static_cast<size_t>(it - nd.literal_keys.begin())];
      if (iequals(nodes_[c].comp.lower, name)) hit(c);
    }
  } else {
    for (uint32_t c : lits) {
      const Component& k = nodes_[c].comp;
      if (k.lower.size() == name.size() && k.first == first && iequals(k.lower, name)) hit(c);
    }
  }
  if (!nd.wild_first.empty()) {
    // The binary search depends on finish having sorted this group by the same first character.
    auto lo = std::lower_bound(nd.wild_first.begin(), nd.wild_first.end(), first,
                               [&](uint32_t c, char f) { return nodes_[c].comp.first < f; });
    for (; lo != nd.wild_first.end() && nodes_[*lo].comp.first == first; ++lo)
      if (component_matches(nodes_[*lo].comp, name)) hit(*lo);
  }
  for (uint32_t c : nd.wild_other)
    if (component_matches(nodes_[c].comp, name)) hit(c);
}

uint32_t PatternTree::literal_child(uint32_t n, std::string_view text) const {
  // Compares the exact spelling, unlike the literal test in match, which looks at the lowercased
  // form.
  for (uint32_t c : nodes_[n].literals)
    if (nodes_[c].comp.text == text) return c;
  return 0;
}

}  // namespace tidyd
