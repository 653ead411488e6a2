#include "storage/rule_engine.h"

#include "core/paths.h"
#include "storage/builtin_lists.h"
#include "storage/rule_screen.h"

namespace tidyd {

CompiledRules compile_rules(const PatternList& forced, const PatternList& ordinary,
                            const ExclusionSet& ex) {
  CompiledRules out;
  size_t total = forced.size() + ordinary.size();
  out.absolute.reserve(total);
  out.relative.reserve(std::max<size_t>(total, 8));
  auto add = [&](std::string_view raw, uint8_t mode) {
    if (raw.empty()) return;
    std::string t = normalise_pattern(raw);
    if (mode == kOrdinary && is_excluded(t, ex)) return;
    if (!pattern_is_safe(t)) return;
    (t[0] == '/' ? out.absolute : out.relative).push_back({std::move(t), mode});
  };
  auto add_list = [&](const PatternList& l, uint8_t mode) {
    for (std::string_view s : l.builtin) add(s, mode);
    if (l.extra)
      for (const std::string& s : *l.extra) add(s, mode);
  };
  add_list(forced, kForced);
  add_list(ordinary, kOrdinary);
  return out;
}

uint32_t run_rules(const PatternList& forced, const PatternList& ordinary, const ExclusionSet& ex) {
  if (forced.size() == 0 && ordinary.size() == 0) return 0;
  CompiledRules cr = compile_rules(forced, ordinary, ex);
  uint32_t total = 0;
  if (!cr.absolute.empty()) {
    PatternTree tree(cr.absolute);
    total += walk_tree(tree, ex, "/");
  }
  if (!cr.relative.empty() && paths::relative_walks_allowed()) {
    // A relative pattern names what lies below the working directory: screen that path.
    std::string base = relative_walk_start() + "/";
    std::erase_if(cr.relative, [&](const CompiledPattern& p) {
      return !pattern_is_safe(normalise_pattern(base + p.text));
    });
    if (!cr.relative.empty()) {
      PatternTree tree(cr.relative);
      total += walk_tree(tree, ex, "");
    }
  }
  return total;
}

ExclusionSet build_exclusions(const std::vector<std::string>* extra) {
  ExclusionSet ex;
  for (std::string_view e : builtin_list(kBuiltinExclusions)) ex.add(e);
  if (extra) ex.add_all(*extra);
  return ex;
}

}  // namespace tidyd
