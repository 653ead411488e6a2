/*
 * Compiles forced and ordinary patterns into an absolute and a relative list, builds a tree from
 * each and walks it, adding up what was removed. Exclusions filter ordinary patterns during
 * compilation and are passed on to the walks as well. Absolute patterns are walked first; relative
 * ones follow only if such walks are allowed and the patterns pass a second screening against the
 * directory they start from.
 */
#include "storage/rule_engine.h"

#include <algorithm>
#include <iterator>

#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "storage/builtin_lists.h"
#include "storage/rule_screen.h"

namespace tidyd {

namespace {

// Long lists (the built-in ones run to thousands) are screened in parallel chunks; the chunks
// are joined in list order, so the result is the same as one pass.
constexpr size_t kParallelCompileMin = 2048;
constexpr size_t kCompileChunks = 8;

// `text` borrows from the pattern lists, which must stay unchanged until compilation ends.
struct RawPattern {
  std::string_view text;
  uint8_t mode;
  bool from_file;  // a line of the rules file, not a built-in pattern
};

void compile_range(const RawPattern* begin, const RawPattern* end, const ExclusionSet& ex,
                   CompiledRules& out) {
  for (const RawPattern* r = begin; r != end; ++r) {
    if (r->text.empty()) continue;
    std::string t = normalise_pattern(r->text);
    // Exclusion is tested before safety, and forced patterns skip only this test, not the next. A
    // dropped built-in pattern goes unreported; a dropped line of the rules file is kept as
    // written for the log.
    if (r->mode == kOrdinary && is_excluded(t, ex)) {
      if (r->from_file) out.excluded.emplace_back(r->text);
      continue;
    }
    if (!pattern_is_safe(t)) continue;
    (t[0] == '/' ? out.absolute : out.relative).push_back({std::move(t), r->mode});
  }
}

}  // namespace

CompiledRules compile_rules(const PatternList& forced, const PatternList& ordinary,
                            const ExclusionSet& ex) {
  std::vector<RawPattern> raw;
  raw.reserve(forced.size() + ordinary.size());
  auto add_list = [&](const PatternList& l, uint8_t mode) {
    for (std::string_view s : l.builtin) raw.push_back({s, mode, false});
    if (l.extra)
      for (const std::string& s : *l.extra) raw.push_back({s, mode, true});
  };
  add_list(forced, kForced);
  add_list(ordinary, kOrdinary);
  CompiledRules out;
  out.absolute.reserve(raw.size());
  out.relative.reserve(std::max<size_t>(raw.size(), 8));
  size_t chunks = std::min<size_t>(kCompileChunks, static_cast<size_t>(std::max(1, processor_count())));
  // Short lists, a single processor or a busy pool take the plain one-pass route.
  if (raw.size() < kParallelCompileMin || chunks < 2 || !parallel_pool_free()) {
    compile_range(raw.data(), raw.data() + raw.size(), ex, out);
    return out;
  }
  std::vector<CompiledRules> parts(chunks);
  // Each task writes to its own part, so no lock is needed; `raw` and `ex` are only read.
  parallel_for(static_cast<int>(chunks), [&](int k) {
    // Neighbouring chunks compute their shared border with the same formula, so nothing is skipped
    // or taken twice: 2049 patterns in 8 chunks give 0 to 256 for the first and 1792 to 2049 for
    // the last.
    size_t lo = raw.size() * static_cast<size_t>(k) / chunks;
    size_t hi = raw.size() * static_cast<size_t>(k + 1) / chunks;
    compile_range(raw.data() + lo, raw.data() + hi, ex, parts[static_cast<size_t>(k)]);
  });
  for (CompiledRules& p : parts) {
    std::move(p.absolute.begin(), p.absolute.end(), std::back_inserter(out.absolute));
    std::move(p.relative.begin(), p.relative.end(), std::back_inserter(out.relative));
    std::move(p.excluded.begin(), p.excluded.end(), std::back_inserter(out.excluded));
  }
  return out;
}

namespace {

// A user's rule inside an excluded folder would otherwise do nothing without a word.
void log_excluded_rules(const std::vector<std::string>& rules) {
  if (rules.empty()) return;
  constexpr size_t kRoom = 900;  // a log line holds at most 1023 bytes
  std::string line = "规则排除: 以下规则位于排除范围内，未生效: ";
  size_t shown = 0;
  for (const std::string& r : rules) {
    // Stops at the first rule that does not fit, so the names shown are the start of the list; if
    // even the first is too long, only the count appears.
    if (line.size() + r.size() + 2 > kRoom) break;
    line.append(shown++ ? "、" : "").append(r);
  }
  // The number is the total, including the rules already named.
  if (shown < rules.size()) line += " 等 " + std::to_string(rules.size()) + " 条";
  log_line(line);
}

}  // namespace

uint32_t run_rules(const PatternList& forced, const PatternList& ordinary, const ExclusionSet& ex) {
  if (forced.size() == 0 && ordinary.size() == 0) return 0;
  CompiledRules cr = compile_rules(forced, ordinary, ex);
  log_excluded_rules(cr.excluded);
  uint32_t total = 0;
  if (!cr.absolute.empty()) {
    PatternTree tree(cr.absolute);
    total += walk_tree(tree, ex, "/");
  }
  if (!cr.relative.empty() && paths::relative_walks_allowed()) {
    // A relative pattern names what lies below the working directory: screen that path.
    std::string base = relative_walk_start() + "/";
    // Forced patterns are dropped here as well. The joined path serves the test alone; the pattern
    // keeps its relative text for the walk.
    std::erase_if(cr.relative, [&](const CompiledPattern& p) {
      return !pattern_is_safe(normalise_pattern(base + p.text));
    });
    // The screening may have emptied the list, and then there is nothing to walk.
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
