/*
 * Turns the text of the redirect settings into move and mount rules, each either accepted whole or
 * refused with a reason. Parsing has two steps: the lines are collected while the switch is looked
 * for, and they are judged only once it is known to be on. Each line is then split into fields,
 * its paths are normalised and screened, its wildcard sources are expanded against the file
 * system, and the result is checked against the rules accepted before it. Line order therefore
 * matters: of two move rules that would feed each other, the later one is refused.
 */
#include "storage/redirect_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"
#include "core/settings.h"
#include "storage/recycle_origin.h"
#include "storage/rule_screen.h"
#include "storage/storage_roots.h"

namespace tidyd {
namespace {

constexpr std::string_view kSwitchKey = "开关=";
constexpr std::string_view kMountKey = "mount=";

// Empty fields are kept, so "a++b" gives three fields and an empty string gives one; callers count
// fields or skip the empty ones themselves. The results are views into `s`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t j = s.find(sep, i);
    out.push_back(trim(s.substr(i, j == std::string_view::npos ? s.npos : j - i)));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// `path` is `dir` or lies below it (ASCII case-insensitive, as the cleaning code compares paths).
bool inside(std::string_view path, std::string_view dir) {
  path = strip_root_view(path);
  dir = strip_root_view(dir);
  // The root needs its own case: for "/a" the character after the prefix "/" is "a", not a slash,
  // so the test below would say no.
  if (dir == "/") return true;
  // The prefix must end at a component border: "/a/bc" is not inside "/a/b", because the character
  // after the prefix is "c".
  return path.size() >= dir.size() && iequals(path.substr(0, dir.size()), dir) &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// Why a source or target must not be used, or "" when it may.
std::string_view screen(std::string_view p) {
  // Emptiness is tested first so that p[0] is never read from an empty view.
  if (p.empty() || p[0] != '/') return "不是绝对路径";
  if (!pattern_is_safe(p)) return "受保护的路径";
  // The daemon's own directory and the recycle bin's stores are no one's downloads.
  if (recycle::origin_refused(p)) return "守护进程或回收站的目录";
  return {};
}

bool has_wildcard(std::string_view component) {
  return classify_component(component).kind != ComponentKind::Literal;
}

// File systems may leave the type unknown, and then the entry is looked up. A symbolic link does
// not count as a directory either way, so a wildcard never expands through one.
bool is_dir_entry(int dirfd, const DirEntry& e) {
  if (e.type == DT_DIR) return true;
  if (e.type != DT_UNKNOWN) return false;
  struct stat st;
  return fstatat(dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Goes depth first, with `prefix` the path built so far and no trailing slash (empty for the
// root). Only a wildcard component reads a directory; literal ones are simply appended.
void expand_level(const std::string& prefix, const std::vector<std::string_view>& comps, size_t i,
                  std::vector<std::string>& out) {
  if (i == comps.size()) {
    out.push_back(prefix.empty() ? "/" : prefix);
    return;
  }
  std::string_view c = comps[i];
  if (!has_wildcard(c)) {
    expand_level(prefix + "/" + std::string(c), comps, i + 1, out);
    return;
  }
  Fd dir(open_dir_at(AT_FDCWD, paths::host(prefix.empty() ? "/" : prefix).c_str(), false));
  // A directory that cannot be opened ends this branch alone; matches found elsewhere stay.
  if (!dir) return;
  Component m = classify_component(c);
  std::vector<std::string> names;
  DirReader reader(dir.get());
  DirEntry e;
  while (reader.next(e)) {
    std::string_view name(e.name, e.length);
    if (component_matches(m, name) && is_dir_entry(dir.get(), e)) names.emplace_back(name);
  }
  // Directory order is arbitrary, so sorting keeps the order of the expanded sources the same from
  // one read to the next.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) expand_level(prefix + "/" + n, comps, i + 1, out);
}

// Targets reachable from `from` through the rules accepted so far (source == node → target).
bool reaches_any(const std::vector<RedirectRule>& accepted, const std::string& from,
                 const std::vector<std::string>& sources) {
  // With "/a" to "/b" accepted, a new rule "/b" to "/a" starts at its target "/a", follows the
  // accepted rule to "/b", finds that among its own sources and is refused. `seen` keeps a path
  // from being followed twice where chains meet.
  std::vector<std::string> todo{from}, seen;
  while (!todo.empty()) {
    std::string node = std::move(todo.back());
    todo.pop_back();
    for (const std::string& s : sources)
      if (iequals(s, node)) return true;
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& v) { return iequals(v, node); })) continue;
    seen.push_back(node);
    for (const RedirectRule& r : accepted) {
      if (r.mount) continue;
      for (const std::string& s : r.sources)
        if (iequals(s, node)) todo.push_back(r.target);
    }
  }
  return false;
}

// One rule line (without the switch); "" when accepted into `out`, else why it was refused.
std::string take_rule(std::string_view line, std::vector<RedirectRule>& out) {
  // The rule is built locally and appended as the last step, so a refusal at any point leaves
  // `out` untouched.
  RedirectRule rule;
  std::string_view sources_field, patterns_field, target_field;
  if (line.substr(0, kMountKey.size()) == kMountKey) {
    std::vector<std::string_view> f = split(line.substr(kMountKey.size()), '+');
    if (f.size() != 2) return f.size() < 2 ? "格式无效" : "字段过多";
    rule.mount = true;
    sources_field = f[0];
    target_field = f[1];
  } else {
    std::vector<std::string_view> f = split(line, '+');
    if (f.size() < 2) return "格式无效";
    if (f.size() > 3) return "字段过多";
    sources_field = f[0];
    // The target is the last field whether or not the optional pattern field stands before it:
    // "src+dst" or "src+patterns+dst".
    target_field = f.back();
    if (f.size() == 3) patterns_field = f[1];
  }
  rule.target = normalise_pattern(target_field);
  if (std::string_view why = screen(rule.target); !why.empty()) return "目标" + std::string(why);
  // Wildcard characters are looked for one by one, so a target folder whose real name holds "[" is
  // refused too.
  if (has_dot_component(rule.target) ||
      std::any_of(rule.target.begin(), rule.target.end(), [](char c) { return c == '*' || c == '?' || c == '['; }))
    return "目标不能含通配符";
  for (std::string_view item : split(sources_field, '&')) {
    if (item.empty()) continue;
    std::string src = normalise_pattern(item);
    if (std::string_view why = screen(src); !why.empty()) return "来源" + std::string(why);
    for (std::string& s : expand_redirect_source(src)) {
      // Screened again after expansion: a wildcard can match a protected folder that the text of
      // the pattern did not reveal.
      if (std::string_view why = screen(s); !why.empty()) return "来源" + std::string(why);
      // Otherwise the target would itself appear among the contents of the source. One such source
      // refuses the whole line, even when its other sources are fine.
      if (inside(rule.target, s)) return "目标位于来源之内";
      rule.sources.push_back(std::move(s));
    }
  }
  if (!rule.mount && reaches_any(out, rule.target, rule.sources)) return "与其他规则形成循环";
  // A field holding nothing but separators adds no pattern, and the rule then matches every name.
  if (!patterns_field.empty())
    for (std::string_view p : split(patterns_field, '&'))
      if (!p.empty()) rule.patterns.push_back(classify_component(p));
  out.push_back(std::move(rule));
  return {};
}

}  // namespace

bool redirect_name_matches(const RedirectRule& rule, std::string_view name) {
  if (rule.patterns.empty()) return true;
  return std::any_of(rule.patterns.begin(), rule.patterns.end(),
                     [&](const Component& c) { return component_matches(c, name); });
}

std::vector<std::string> expand_redirect_source(const std::string& pattern) {
  std::vector<std::string_view> comps;
  for (std::string_view c : split(pattern, '/'))
    if (!c.empty()) comps.push_back(c);
  // Returned without a look at the disk, so a plain source may name a folder that does not exist
  // yet.
  if (std::none_of(comps.begin(), comps.end(), has_wildcard)) return {pattern};
  std::vector<std::string> out;
  expand_level(std::string(), comps, 0, out);
  return out;
}

RedirectRules parse_redirect_rules(std::string_view text) {
  RedirectRules result;
  std::optional<bool> on;
  std::vector<std::string_view> lines;
  bool bad_switch = false;
  for_each_line(text, [&](std::string_view raw, bool) {
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#') return true;
    if (line.substr(0, kSwitchKey.size()) == kSwitchKey) {
      std::optional<bool> b = parse_bool_word(trim(line.substr(kSwitchKey.size())));
      // An unreadable switch value stops the reading and discards everything, even after an
      // earlier switch line that said on.
      if (!b) {
        bad_switch = true;
        return false;
      }
      if (!on) on = b;  // the first switch line decides, as for every settings key
      return true;
    }
    // Held back rather than judged here, since the switch may stand below the rules.
    lines.push_back(line);
    return true;
  });
  // `refused` stays empty too, so a file that is switched off has nothing to report.
  if (bad_switch || !on.value_or(false)) return result;
  result.rules.reserve(32);
  for (std::string_view line : lines) {
    std::string why = take_rule(line, result.rules);
    if (!why.empty()) result.refused.push_back(std::string(line) + " (" + why + ")");
  }
  return result;
}

RedirectRules read_redirect_rules() {
  std::string text;
  // Any failed read, not just a missing file, counts as having no rules.
  if (read_file_capped(paths::kRedirectSettings, text) != 0) return {};
  return parse_redirect_rules(text);
}

}  // namespace tidyd
