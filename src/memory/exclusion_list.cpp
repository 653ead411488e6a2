#include "memory/exclusion_list.h"

#include <fnmatch.h>

#include <mutex>

#include "core/paths.h"

namespace tidyd {
namespace {

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Published {
  std::mutex mu;
  std::shared_ptr<const ExclusionList> list;
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

ExclusionList ExclusionList::with_builtins(std::string_view extra) {
  ExclusionList l;
  for (std::string_view e : paths::kBuiltinExclusions) l.add(e);
  while (!extra.empty()) {
    size_t comma = extra.find(',');
    l.add(extra.substr(0, comma));
    if (comma == std::string_view::npos) break;
    extra.remove_prefix(comma + 1);
  }
  return l;
}

void ExclusionList::add(std::string_view entry) {
  entry = trim_blanks(entry);
  if (entry.empty()) return;
  bool inverted = entry.front() == '!';
  if (!inverted && !has_wildcard(entry)) {
    names_.emplace(entry);
    return;
  }
  if (inverted) entry.remove_prefix(1);
  patterns_.push_back({std::string(entry), inverted});
}

bool ExclusionList::matches(std::string_view name) const {
  if (name.empty()) return false;
  std::string n(name);
  if (names_.count(n)) return true;
  for (const Pattern& p : patterns_) {
    bool hit = fnmatch(p.glob.c_str(), n.c_str(), 0) == 0;
    if (hit != p.inverted) return true;
  }
  return false;
}

void publish_exclusions(std::shared_ptr<const ExclusionList> list) {
  Published& p = published();
  std::lock_guard lk(p.mu);
  p.list = std::move(list);
}

bool is_excluded_process(std::string_view name) {
  std::shared_ptr<const ExclusionList> l;
  {
    Published& p = published();
    std::lock_guard lk(p.mu);
    l = p.list;
  }
  return l && l->matches(name);
}

}  // namespace tidyd
