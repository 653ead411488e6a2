#include "storage/recycle_origin.h"

#include <string>

#include "core/paths.h"
#include "storage/component.h"
#include "storage/recycle_domain.h"
#include "storage/recycle_fs.h"
#include "storage/rule_screen.h"
#include "storage/storage_roots.h"

namespace tidyd::recycle {
namespace {

// Case-insensitive literal at `pos`; returns the position after it or npos.
size_t literal_at(std::string_view s, size_t pos, std::string_view lit) {
  if (pos == std::string_view::npos || s.size() - pos < lit.size()) return std::string_view::npos;
  for (size_t i = 0; i < lit.size(); ++i)
    if (ascii_lower(s[pos + i]) != lit[i]) return std::string_view::npos;
  return pos + lit.size();
}

// A user number followed by "/"; returns the position after the "/" or npos.
size_t user_at(std::string_view s, size_t pos) {
  if (pos == std::string_view::npos) return pos;
  size_t n = 0;
  while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
  if (n == 0 || pos + n >= s.size() || s[pos + n] != '/') return std::string_view::npos;
  return pos + n + 1;
}

size_t app_dir_at(std::string_view s, size_t pos) {
  size_t a = literal_at(s, pos, "android/");
  size_t d = literal_at(s, a, "data/");
  return d != std::string_view::npos ? d : literal_at(s, a, "obb/");
}

// Start of the package component in a path without its leading "/", or npos.
size_t package_start(std::string_view p) {
  if (size_t r = literal_at(p, 0, "data/data/"); r != std::string_view::npos) return r;
  for (std::string_view users : {"data/user/", "data/user_de/"})
    if (size_t r = user_at(p, literal_at(p, 0, users)); r != std::string_view::npos) return r;
  for (std::string_view media : {"data/media/", "storage/emulated/"})
    if (size_t r = app_dir_at(p, user_at(p, literal_at(p, 0, media))); r != std::string_view::npos)
      return r;
  return std::string_view::npos;
}

// `p` is `dir` or lies below it.
bool within(std::string_view p, std::string_view dir) {
  return p.starts_with(dir) && (p.size() == dir.size() || p[dir.size()] == '/');
}

}  // namespace

std::string_view normalise_origin(std::string_view origin) {
  while (origin.size() > 1 && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

namespace {

// The package of `origin`, found in `p`, its canonical form without the root view.
PackageSpan package_in(std::string_view origin, std::string_view p) {
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  size_t start = package_start(p);
  if (start == std::string_view::npos) return {};
  size_t end = p.find('/', start);
  if (end == std::string_view::npos) end = p.size();
  if (end == start || end - start > 255) return {};
  if (p.substr(start, end - start) == "-") return {};  // the control commands' word for none
  for (size_t i = start; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c <= ' ' || c == 0x7f) return {};  // would break the listing's lines
  }
  // The aliases only rewrite a prefix: the package lies at the same distance from the end.
  size_t tail = p.size() - start;
  if (tail > origin.size()) return {};
  size_t off = origin.size() - tail;
  if (origin.substr(off, end - start) != p.substr(start, end - start)) return {};
  return {static_cast<int32_t>(off), static_cast<int32_t>(end - start)};
}

bool refused_in(std::string_view origin, std::string_view p) {
  if (has_dot_component(origin)) return true;
  for (std::string_view dir : {paths::kRecycleDir, paths::kRecycleKeepOut, paths::kOldRecycleDir}) {
    if (within(p, dir) || within(dir, p)) return true;
  }
  return touches_domain_store(p);
}

}  // namespace

OriginInfo read_origin(std::string_view origin) {
  std::string canon = canonical_storage_path(origin);
  std::string_view p = strip_root_view(canon);
  OriginInfo info;
  info.refused = refused_in(origin, p);
  if (!info.refused) info.pkg = package_in(origin, p);
  return info;
}

PackageSpan origin_package(std::string_view origin) {
  std::string canon = canonical_storage_path(origin);
  return package_in(origin, strip_root_view(canon));
}

bool origin_refused(std::string_view origin) {
  std::string canon = canonical_storage_path(origin);
  return refused_in(origin, strip_root_view(canon));
}

Fd open_origin_parent(std::string_view origin, std::string& name) {
  std::string canon = canonical_storage_path(normalise_origin(origin));
  size_t slash = canon.rfind('/');
  name = slash == std::string::npos ? canon : canon.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return Fd();
  if (origin_refused(canon)) return Fd();
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : canon.substr(0, slash);
  return make_dirs_open(parent, kModeOfAncestor);
}

}  // namespace tidyd::recycle
