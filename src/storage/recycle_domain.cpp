/*
 * Works out from an entry's original path which bin directory holds it, then opens, searches and
 * lists those directories. Shared media and app data get a store per user; every other path maps
 * to paths::kRecycleDir. The choice is computed by store_for each time and not remembered here, so
 * opening and later lookup agree only while its mapping stays the same. Items may also sit in
 * paths::kRecycleDir when their own store could not be opened, which is why lookups try both.
 */
#include "storage/recycle_domain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dir_reader.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "storage/recycle_fs.h"
#include "storage/storage_roots.h"

namespace tidyd::recycle {
namespace {

// The user number after `prefix` + "/" in `p`, followed by "/" or the end; empty when none.
std::string_view user_after(std::string_view p, std::string_view prefix) {
  // The slash test keeps a longer sibling name from matching. With prefix "/data/user_de",
  // "/data/user_de/10/x" yields "10", while "/data/user_de/10x" yields nothing.
  if (!p.starts_with(prefix) || p.size() <= prefix.size() || p[prefix.size()] != '/') return {};
  std::string_view rest = p.substr(prefix.size() + 1);
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || (n < rest.size() && rest[n] != '/')) return {};
  return rest.substr(0, n);
}

// Compares whole components: "/data/database" is not below "/data/data". `dir` must come without a
// trailing slash.
bool is_path_or_below(std::string_view p, std::string_view dir) {
  return p.starts_with(dir) && (p.size() == dir.size() || p[dir.size()] == '/');
}

std::string shared_store(std::string_view user) {
  return std::string(paths::kMediaPrefix) + "/" + std::string(user) + "/" +
         std::string(paths::kSharedRecycleDir);
}

std::string app_store(std::string_view base, std::string_view user) {
  return std::string(base) + "/" + std::string(user) + "/" + std::string(paths::kAppRecycleDir);
}

// The folder that must already exist for a domain store to be made in it.
std::string_view domain_folder(std::string_view store) {
  // The leaf is cut off by length alone, so `store` must have been built by shared_store or
  // app_store.
  std::string_view leaf = store.starts_with(paths::kMediaPrefix) ? paths::kSharedRecycleDir
                                                                 : paths::kAppRecycleDir;
  std::string_view folder = store.substr(0, store.size() - leaf.size());
  // `folder` still ends in "/", so extending it by the parent's length keeps that first component
  // of the shared leaf. This relies on kSharedRecycleDir starting with kSharedRecycleParent.
  if (store.starts_with(paths::kMediaPrefix)) {
    std::string_view parent = paths::kSharedRecycleParent;
    return store.substr(0, folder.size() + parent.size());
  }
  return folder.substr(0, folder.size() - 1);
}

// Not empty: a cleaning of empty files must not take it, or the scanner would index the bin.
bool make_nomedia(int store) {
  std::string name(paths::kNoMediaFile);
  struct stat st;
  if (fstatat(store, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > 0)
    return true;
  // O_NOFOLLOW makes a symlink under this name fail the open instead of truncating its target.
  Fd f(openat(store, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  return f && write_all(f.get(), "tidyd\n");
}

// Users with a folder under `base` (digit names).
std::vector<std::string> users_in(std::string_view base) {
  std::vector<std::string> out;
  Fd dir = open_dir_path(base);
  if (!dir) return out;
  DirReader reader(dir.get());
  for (DirEntry e; reader.next(e);) {
    std::string_view n(e.name, e.length);
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos)
      out.emplace_back(n);
  }
  return out;
}

}  // namespace

std::string store_for(std::string_view origin) {
  // `p` and the user numbers are views into `canon`, which must outlive them.
  std::string canon = canonical_storage_path(origin);
  std::string_view p = strip_root_view(canon);
  if (std::string_view u = user_after(p, paths::kMediaPrefix); !u.empty()) return shared_store(u);
  // This path carries no user number and is filed under user 0.
  if (is_path_or_below(p, "/data/data")) return app_store(paths::kCeRecycleBase, "0");
  if (std::string_view u = user_after(p, paths::kUserDataRoot); !u.empty())
    return app_store(paths::kCeRecycleBase, u);
  if (std::string_view u = user_after(p, "/data/user_de"); !u.empty())
    return app_store(paths::kDeRecycleBase, u);
  return std::string(paths::kRecycleDir);
}

// An empty Fd makes the batch fall back to paths::kRecycleDir. The folder check comes before
// make_dirs_open so that no store is begun for an absent user.
Fd open_store(std::string_view dir) {
  if (dir == paths::kRecycleDir) return make_dirs_open(dir, 0700);
  if (!open_dir_path(domain_folder(dir))) return Fd();  // that user's domain is not there
  Fd store = open_dir_path(dir);
  if (!store) store = make_dirs_open(dir, 0700);
  // A shared store without its marker file is not used at all.
  if (store && dir.starts_with(paths::kMediaPrefix) && !make_nomedia(store.get())) return Fd();
  return store;
}

// Returns the directory holding the item, not the item itself.
Fd locate_item(std::string_view id, std::string_view origin) {
  std::string name(id);
  for (const std::string& dir : {store_for(origin), std::string(paths::kRecycleDir)}) {
    Fd fd = open_dir_path(dir);
    struct stat st;
    if (fd && fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fd;
  }
  return Fd();
}

// An id found in neither store counts as deleted, so a repeated delete succeeds.
bool delete_item(std::string_view id, std::string_view origin) {
  Fd dir = locate_item(id, origin);
  return !dir || delete_entry(dir.get(), std::string(id).c_str());
}

std::vector<std::string> existing_stores() {
  std::vector<std::string> out;
  auto add = [&out](std::string dir) {
    // Users without a store directory are dropped here.
    if (open_dir_path(dir)) out.push_back(std::move(dir));
  };
  add(std::string(paths::kRecycleDir));
  for (const std::string& u : users_in(paths::kMediaPrefix)) add(shared_store(u));
  for (const std::string& u : users_in(paths::kCeRecycleBase)) add(app_store(paths::kCeRecycleBase, u));
  for (const std::string& u : users_in(paths::kDeRecycleBase)) add(app_store(paths::kDeRecycleBase, u));
  return out;
}

bool touches_domain_store(std::string_view p) {
  auto touches = [p](const std::string& store) {
    // Checks both directions: a path inside the store, and a folder whose removal would take the
    // store along.
    return is_path_or_below(p, store) || is_path_or_below(store, p);
  };
  for (std::string_view base : {paths::kMediaPrefix, paths::kCeRecycleBase, paths::kDeRecycleBase}) {
    if (is_path_or_below(base, p)) return true;  // /data, /data/media and the like hold stores
    std::string_view u = user_after(p, base);
    if (u.empty()) continue;
    // The first base followed by a user number decides; a sibling of that user's store gives
    // false.
    return touches(base == paths::kMediaPrefix ? shared_store(u) : app_store(base, u));
  }
  return false;
}

}  // namespace tidyd::recycle
