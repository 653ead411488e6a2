#include "storage/storage_roots.h"

#include <initializer_list>

#include "core/paths.h"

namespace tidyd {
namespace {

// Keeps "/sdcard" from matching "/sdcardx". `pos` must not exceed the size; has_prefix() ensures
// this by comparing the prefix first.
bool at_boundary(std::string_view s, size_t pos) { return pos == s.size() || s[pos] == '/'; }

// `s` begins with `prefix` followed by a boundary.
bool has_prefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && at_boundary(s, prefix.size());
}

// Counts digits without converting them, so a long number cannot overflow; 0 means there is none.
size_t digits_at(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') ++n;
  return n;
}

// Matches one of `words` at `pos` followed by `tail`; returns the position after the tail or 0.
size_t word_then(std::string_view s, size_t pos, std::initializer_list<std::string_view> words,
                 std::string_view tail) {
  for (std::string_view w : words) {
    if (s.substr(pos, w.size()) == w && s.substr(pos + w.size(), tail.size()) == tail)
      return pos + w.size() + tail.size();
  }
  // 0 can stand for failure because callers start behind "/mnt/", so a real position is larger.
  return 0;
}

// Writes `out` only on a full match.
bool classify_mount_view(std::string_view s, size_t base, StorageClass& out) {
  std::string_view rel = s.substr(base);
  if (rel.starts_with("/mnt/")) {
    size_t p = word_then(s, base + 5, {"user", "pass_through", "androidwritable", "installer"}, "/");
    if (p != 0) {
      size_t un = digits_at(s, p);
      if (un == 0 || s.substr(p + un, 10) != "/emulated/") return false;
      size_t q = p + un + 10;
      size_t n2 = digits_at(s, q);
      if (n2 == 0 || !at_boundary(s, q + n2)) return false;
      out = {StorageAlias::UserMountView, q + n2, s.size() - (q + n2), p, un};
      return true;
    }
    p = word_then(s, base + 5, {"runtime/"}, "");
    if (p == 0) return false;
    p = word_then(s, p, {"default", "write", "read", "full"}, "/emulated/");
    if (p == 0) return false;
    size_t un = digits_at(s, p);
    if (un == 0 || !at_boundary(s, p + un)) return false;
    // "/mnt/runtime/write/emulated/10/DCIM" has its user number at 28 with length 2 and its rest
    // "/DCIM" at 30 with length 5.
    out = {StorageAlias::UserMountView, p + un, s.size() - (p + un), p, un};
    return true;
  }
  return false;
}

}  // namespace

std::string_view strip_root_view(std::string_view path) {
  if (!has_prefix(path, paths::kRootView)) return path;
  path.remove_prefix(paths::kRootView.size());
  // The result points into the caller's string, except for the literal "/".
  return path.empty() ? std::string_view("/") : path;
}

StorageClass classify_storage_path(std::string_view s) {
  StorageClass out;
  size_t base = 0;
  // Offsets count from the start of `s`, root view included: "/proc/1/root/sdcard/a" has base 12
  // and its rest "/a" at 19.
  if (has_prefix(s, paths::kRootView)) base = paths::kRootView.size();
  std::string_view rel = s.substr(base);
  if (has_prefix(rel, paths::kEmulatedPrefix)) {
    size_t r = base + paths::kEmulatedPrefix.size();
    return {StorageAlias::Emulated, r, s.size() - r};
  }
  for (std::string_view a : {"/sdcard", "/mnt/sdcard", "/storage/self/primary"}) {
    if (has_prefix(rel, a)) {
      size_t r = base + a.size();
      return {StorageAlias::PrimaryAlias, r, s.size() - r};
    }
  }
  if (classify_mount_view(s, base, out)) return out;
  // Only without the root view: with it, the path already has its canonical form and stays None.
  if (base == 0 && has_prefix(s, paths::kMediaPrefix))
    return {StorageAlias::MediaPrefix, 0, s.size()};
  return out;
}

std::string canonical_storage_path(std::string_view s) {
  StorageClass c = classify_storage_path(s);
  // The rest is empty or begins with "/", so it can be appended to a root directly.
  std::string_view rest = s.substr(c.rest_offset, c.rest_length);
  std::string out;
  switch (c.kind) {
    case StorageAlias::Emulated:
      out.append(paths::kStorageBase).append(rest);
      break;
    case StorageAlias::PrimaryAlias:
      out.append(paths::kPrimaryRoot).append(rest);
      break;
    case StorageAlias::UserMountView:
      out.append(paths::kStorageBase).append("/").append(s.substr(c.user_offset, c.user_length));
      out.append(rest);
      break;
    case StorageAlias::MediaPrefix:
      // Here the whole path is kept and the root view put in front.
      out.append(paths::kRootView).append(s);
      break;
    case StorageAlias::None:
      out.assign(s);
      break;
  }
  return out;
}

// `parent` is compared exactly, so "/mnt/" with a trailing slash is not recognised.
bool skip_mount_view(std::string_view parent, std::string_view child) {
  std::string_view rel = parent;
  if (has_prefix(parent, paths::kRootView)) rel = strip_root_view(parent);
  if (rel == "/") return child == "sdcard" || child == "storage";
  if (rel == "/mnt")
    return child == "user" || child == "pass_through" || child == "androidwritable" ||
           child == "installer" || child == "runtime";
  if (rel == "/storage") return child == "emulated" || child == "self";
  return false;
}

}  // namespace tidyd
