#include "storage/exclusion_set.h"

#include "core/fileio.h"
#include "storage/component.h"
#include "storage/rule_screen.h"
#include "storage/storage_roots.h"

namespace tidyd {
namespace {

bool ieq_at(std::string_view text, size_t at, std::string_view lower) {
  if (at + lower.size() > text.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if (ascii_lower(text[at + i]) != lower[i]) return false;
  return true;
}

// `text` begins with `lower`, compared from the end: path exclusions share long leading parts
// (the storage root), so a mismatch shows up at once there.
bool ieq_prefix_backwards(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t i = lower.size(); i-- > 0;)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

// A path in the one spelling path exclusions are kept in: init's view taken off, and storage
// aliases rewritten, so that "/proc/1/root/data/adb", "/data/*/0/x" and "/sdcard/x" meet their
// exclusions. `buf` holds the text when a rewrite was needed.
std::string_view exclusion_key(std::string_view path, std::string& buf) {
  std::string_view p = strip_root_view(path);
  StorageAlias k = classify_storage_path(p).kind;
  if (k == StorageAlias::None || k == StorageAlias::MediaPrefix) return p;
  buf = canonical_storage_path(p);
  return strip_root_view(buf);
}

}  // namespace

void ExclusionSet::Kind::insert(std::string lowered) {
  if (lowered.empty()) return;
  for (const std::string& e : entries)
    if (e == lowered) return;
  unsigned char f = static_cast<unsigned char>(lowered[0]);
  first.set(f);
  bucket[f].push_back(static_cast<unsigned>(entries.size()));
  if (entries.empty() || lowered.size() < shortest) shortest = lowered.size();
  entries.push_back(std::move(lowered));
}

void ExclusionSet::add(std::string_view entry) {
  entry = trim(entry);
  if (entry.empty()) return;
  bool is_path = entry.find('/') != std::string_view::npos;
  std::string text(entry);
  for (char& c : text) c = ascii_lower(c);  // first, so that "/SDCard/x" meets its alias too
  if (is_path) {
    // "/x/*" is written to keep what "/x" holds: an exclusion is a path, not a pattern.
    std::string buf, normal = normalise_pattern(text);
    std::string_view kept = strip_match_all_tail(normal);
    text.assign(exclusion_key(kept.empty() ? std::string_view("/") : kept, buf));
    if (has_dot_component(text)) return;
  }
  (is_path ? paths_ : names_).insert(std::move(text));
}

void ExclusionSet::add_all(const std::vector<std::string>& entries) {
  for (const std::string& e : entries) add(e);
}

bool ExclusionSet::name_hit(std::string_view text) const {
  if (names_.entries.empty() || text.size() < names_.shortest) return false;
  for (size_t i = 0; i + names_.shortest <= text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ascii_lower(text[i]));
    if (!names_.first.test(c)) continue;
    for (unsigned k : names_.bucket[c])
      if (ieq_at(text, i, names_.entries[k])) return true;
  }
  return false;
}

bool ExclusionSet::path_hit(std::string_view path) const {
  if (paths_.entries.empty()) return false;
  std::string buf;
  path = exclusion_key(path, buf);
  if (path.size() < paths_.shortest) return false;
  unsigned char c = static_cast<unsigned char>(ascii_lower(path[0]));
  if (!paths_.first.test(c)) return false;
  for (unsigned k : paths_.bucket[c]) {
    const std::string& e = paths_.entries[k];
    // "/" (also "/proc/1/root") excludes everything.
    bool boundary = e.size() == 1 || path.size() == e.size() ||
                    (path.size() > e.size() && path[e.size()] == '/');
    if (boundary && ieq_prefix_backwards(path, e)) return true;
  }
  return false;
}

bool ExclusionSet::path_below(std::string_view path) const {
  if (paths_.entries.empty()) return false;
  std::string buf;
  path = exclusion_key(path, buf);
  for (std::string_view e : paths_.entries) {
    if (e.size() > path.size() && iequals(e.substr(0, path.size()), path) &&
        (path == "/" || e[path.size()] == '/'))
      return true;
  }
  return false;
}

bool is_excluded(std::string_view path, const ExclusionSet& set) {
  return set.name_hit(path) || set.path_hit(path);
}

}  // namespace tidyd
