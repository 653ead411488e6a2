#include "storage/guilei_rules.h"

#include "core/lines.h"
#include "core/memory_copies.h"
#include "storage/media_storage.h"

namespace tidyd {
namespace {

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at `sep`; empty items (after trimming) are dropped.
std::vector<std::string_view> split_items(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t p = s.find(sep);
    std::string_view item = trim_blanks(s.substr(0, p));
    if (!item.empty()) out.push_back(item);
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

bool parse_line(std::string_view line, ClassifyRule& rule) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t p = line.find('+');
    fields.push_back(line.substr(0, p));
    if (p == std::string_view::npos) break;
    line.remove_prefix(p + 1);
  }
  if (fields.size() < 2) return false;
  std::string_view target_text = fields.size() >= 3 ? trim_blanks(fields[2]) : std::string_view{};
  if (target_text.empty()) return false;
  rule.target = storage_relative(target_text);
  if (rule.target.empty()) return false;  // outside shared storage, or a protected directory
  for (std::string_view p : split_items(fields[1], '&')) rule.patterns.push_back(classify_component(p));
  if (rule.patterns.empty()) rule.patterns.push_back(classify_component("*"));
  for (const Component& c : rule.patterns) rule.complex = rule.complex || c.kind != ComponentKind::Any;
  for (std::string_view s : split_items(fields[0], '&')) {
    std::string rel = storage_relative(s, true);
    if (!rel.empty() && !path_within(rel, rule.target)) rule.sources.push_back(std::move(rel));
  }
  return !rule.sources.empty();
}

}  // namespace

bool path_within(std::string_view path, std::string_view dir) {
  if (path.size() < dir.size() || !iequals(path.substr(0, dir.size()), dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

std::vector<ClassifyRule> parse_classify_rules(std::string_view text) {
  std::vector<ClassifyRule> rules;
  rules.reserve(32);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for_each_line(text, [&](std::string_view line, bool) {
    line = trim_blanks(line);
    if (line.empty() || line[0] == '#') return true;
    ClassifyRule rule;
    if (parse_line(line, rule)) rules.push_back(std::move(rule));
    return true;
  });
  return rules;
}

std::vector<ClassifyRule> load_classify_rules() {
  return parse_classify_rules(memory_copy(MemoryCopy::ClassifyRules));
}

}  // namespace tidyd
