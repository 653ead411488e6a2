#include <algorithm>

#include "storage/path_components.h"
#include "storage/rule_screen.h"
#include "storage/scan_task.h"

namespace tidyd {
namespace {

// Empty pieces are kept, so the result has at least one element: "a++b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? s.npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Absolute, no empty, "." or ".." component, no trailing "/" (unless "/").
bool normal_form(std::string_view d) {
  if (d.empty() || d[0] != '/') return false;
  if (d == "/") return true;
  if (d.back() == '/' || d.find("//") != std::string_view::npos) return false;
  return !has_dot_component(d.substr(1));
}

// `job` strictly contains `dir`.
bool contains(std::string_view job, std::string_view dir) {
  if (job == "/") return dir != "/";
  // The slash test keeps "/data/app2" out of "/data/app"; the size test makes the index valid.
  return dir.size() > job.size() && iequals(dir.substr(0, job.size()), job) && dir[job.size()] == '/';
}

}  // namespace

const ScanNode* ScanNode::child(std::string_view entry) const {
  for (const auto& c : children)
    if (iequals(c->name, entry)) return c.get();
  return nullptr;
}

std::optional<ScanRule> parse_scan_rule(std::string_view text) {
  std::vector<std::string_view> f = split(text, '+');
  if (f.size() < 3) return std::nullopt;
  ScanRule r;
  r.directory.assign(f[0]);
  // An unknown type is not an error but admits both kinds.
  r.type = f[1] == "file" ? kScanFiles : f[1] == "dir" ? kScanDirs : kScanBoth;
  for (std::string_view n : split(f[2], '&')) {
    std::string clean;
    // Blanks go from inside a name too: "a b& &c" yields "ab" and "c".
    for (char c : n)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
    if (!clean.empty()) r.names.push_back(std::move(clean));
  }
  return r;
}

ScanPlan plan_scan(const std::vector<ScanRule>& rules) {
  ScanPlan plan;
  for (const ScanRule& r : rules) {
    std::string dir = normalise_pattern(r.directory);
    ScanGroup* g = nullptr;
    for (auto& existing : plan.groups)
      if (iequals(existing->directory, dir)) g = existing.get();
    if (!g) {
      plan.groups.push_back(std::make_unique<ScanGroup>());
      g = plan.groups.back().get();
      g->directory = dir;
    }
    for (const std::string& n : r.names) {
      bool dup = false;
      for (const ScanName& s : g->names) dup = dup || (s.comp.text == n && s.type == r.type);
      if (dup) continue;
      g->names.push_back({classify_component(n), r.type});
      g->files = g->files || r.type != kScanDirs;
      g->dirs = g->dirs || r.type != kScanFiles;
    }
  }
  std::vector<const ScanGroup*> order;
  for (auto& g : plan.groups) order.push_back(g.get());
  std::stable_sort(order.begin(), order.end(), [](const ScanGroup* a, const ScanGroup* b) {
    if (a->directory.size() != b->directory.size()) return a->directory.size() < b->directory.size();
    return a->directory < b->directory;
  });
  for (const ScanGroup* g : order) {
    ScanJob* host = nullptr;
    if (normal_form(g->directory))
      for (ScanJob& j : plan.jobs)
        if (!host && normal_form(j.directory) && contains(j.directory, g->directory)) host = &j;
    if (!host) {
      plan.jobs.push_back({g->directory, {}});
      plan.jobs.back().root.group = g;
      continue;
    }
    ScanNode* node = &host->root;
    std::string_view rest = std::string_view(g->directory).substr(host->directory == "/" ? 1 : host->directory.size() + 1);
    for_each_component(rest, [&node](std::string_view comp) {
      ScanNode* next = const_cast<ScanNode*>(node->child(comp));
      if (!next) {
        node->children.push_back(std::make_unique<ScanNode>());
        next = node->children.back().get();
        next->name.assign(comp);
      }
      node = next;
      return true;
    });
    if (!node->group) node->group = g;
  }
  return plan;
}

}  // namespace tidyd
