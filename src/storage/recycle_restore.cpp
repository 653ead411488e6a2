// The control side of the bin: listing, restoring and purging a package's items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dir_reader.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "storage/recycle_bin.h"
#include "storage/recycle_domain.h"
#include "storage/recycle_fs.h"
#include "storage/recycle_origin.h"
#include "storage/recycle_store.h"
#include "storage/storage_roots.h"

namespace tidyd {

using namespace recycle;

namespace {

constexpr size_t kMaxPackage = 128;
constexpr int kTempNameTries = 8;
constexpr std::string_view kNoPackage = "-";  // no package is named so
constexpr std::string_view kCompanions[2] = {"-wal", "-shm"};

// Sets apart temporary names made at the same clock reading.
std::atomic<unsigned> g_temp_counter{0};

// Maps "-" to the empty package, the value stored for items whose origin belongs to no package;
// nullopt means the argument is unusable.
std::optional<std::string_view> package_argument(std::string_view pkg) {
  if (pkg.empty() || pkg.size() > kMaxPackage) return std::nullopt;
  return pkg == kNoPackage ? std::string_view() : pkg;
}

using sqlite::bind_text;
std::string column(sqlite3_stmt* st, int i) { return sqlite::column_text(st, i); }

struct Item {
  std::string id;
  std::string origin;
  // Set once the item has an outcome, so that a companion restored with its main file is not
  // handled again by the last loop of run().
  bool done = false;
};

// PutBack: the item is at its origin. Kept: the file at the origin stayed and the item was
// dropped. Failed: the item's row stays, so it can be tried again until it expires. Missing: the
// row has no entry in the bin.
enum class Outcome { PutBack, Kept, Failed, Missing };

// Which suffix of kCompanions the origin ends with, or -1.
int companion_kind(std::string_view origin) {
  for (int k = 0; k < 2; ++k)
    if (origin.size() > kCompanions[k].size() && origin.ends_with(kCompanions[k]))
      return k;
  return -1;
}

// Companions belong to the main file of the same origin moved in the same batch (same id time).
std::string companion_key(std::string_view base_origin, std::string_view id) {
  // The first 11 characters of an id are its time in hex and the last 5 a counter. Ids
  // 0000000006400003 and 0000000006400004 both carry time 0x64 = 100, so a database and its -wal
  // with these ids get the same key. The NUL separates the time from the origin.
  return std::string(id.substr(0, 11)).append(1, '\0').append(base_origin);
}

// Replaces a smaller file at the origin with a copy of the item, through a fresh temporary name.
bool replace_with_copy(int bin, const std::string& id, int parent, const std::string& name) {
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string tmp = std::string(paths::kRestoreTempPrefix) + std::to_string(mono_ns()) + "-" +
                      std::to_string(g_temp_counter.fetch_add(1));
    int e = copy_entry(bin, id.c_str(), parent, tmp.c_str());
    // The name is taken: try another. Any other error ends the attempt, and copy_entry has then
    // removed its partial copy.
    if (e == EEXIST) continue;
    if (e != 0) return false;
    // A rename within one directory replaces the old file in a single step, so the name refers to
    // either the old content or the complete new one. The item itself is still in the bin at this
    // point; put_back deletes it only after success.
    if (renameat(parent, tmp.c_str(), parent, name.c_str()) == 0) return true;
    unlinkat(parent, tmp.c_str(), 0);
    return false;
  }
  return false;
}

constexpr int kMergeDepth = 256;

// Puts the content of folder `name` of `from` into the existing folder `name` of `to`: what the
// folder there lacks goes back, folders on both sides merge, and everything else stays where it
// is. True when nothing stayed (the emptied folder is then removed).
bool merge_dir(int from, const char* name, int to, const char* to_name, int depth) {
  Fd src(open_dir_at(from, name, true));
  Fd dst(open_dir_at(to, to_name, true));
  if (!src || !dst || depth > kMergeDepth) return false;
  std::vector<std::string> names;
  {
    DirReader reader(src.get());
    for (DirEntry e; reader.next(e);) names.emplace_back(e.name, e.length);
    if (reader.error()) return false;
  }
  bool all = true;
  for (const std::string& n : names) {
    struct stat ist, ost;
    if (fstatat(src.get(), n.c_str(), &ist, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (fstatat(dst.get(), n.c_str(), &ost, AT_SYMLINK_NOFOLLOW) != 0) {
      MoveResult m = errno == ENOENT ? move_entry(src.get(), n.c_str(), dst.get(), n.c_str())
                                     : MoveResult::Failed;
      if (m != MoveResult::Moved) all = false;
    } else if (!(S_ISDIR(ist.st_mode) && S_ISDIR(ost.st_mode)) ||
               !merge_dir(src.get(), n.c_str(), dst.get(), n.c_str(), depth + 1)) {
      all = false;  // taken at the origin: nothing there is overwritten
    }
  }
  src.reset();
  return all && unlinkat(from, name, AT_REMOVEDIR) == 0;
}

Outcome put_back(const Item& item, int parent, const std::string& name) {
  Fd held = locate_item(item.id, item.origin);
  if (!held) return Outcome::Missing;
  int bin = held.get();
  struct stat ist, ost;
  if (fstatat(bin, item.id.c_str(), &ist, AT_SYMLINK_NOFOLLOW) != 0) return Outcome::Missing;
  if (fstatat(parent, name.c_str(), &ost, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Outcome::Failed;
    MoveResult m = move_entry(bin, item.id.c_str(), parent, name.c_str());
    return (m == MoveResult::Moved || m == MoveResult::SourceLeft) ? Outcome::PutBack
                                                                    : Outcome::Failed;
  }
  // The app made the folder again (the usual fate of a cache folder): the two merge.
  if (S_ISDIR(ost.st_mode) && S_ISDIR(ist.st_mode))
    return merge_dir(bin, item.id.c_str(), parent, name.c_str(), 0) ? Outcome::PutBack
                                                                     : Outcome::Failed;
  if (S_ISDIR(ost.st_mode) || S_ISDIR(ist.st_mode)) return Outcome::Failed;
  if (ost.st_size < ist.st_size) {
    if (!replace_with_copy(bin, item.id, parent, name)) return Outcome::Failed;
    delete_entry(bin, item.id.c_str());
    return Outcome::PutBack;
  }
  delete_entry(bin, item.id.c_str());  // what is there now is at least as large: keep it
  return Outcome::Kept;
}

struct Restorer {
  Restorer(StoreHandle& s, std::vector<Item>& i) : store(s), items(i) {}
  StoreHandle& store;
  std::vector<Item>& items;
  std::unordered_map<std::string, int> companions[2];  // key -> index into items
  int restored = 0;
  int failed = 0;

  void forget(const Item& item) {
    if (sqlite3_stmt* del = store.stmt(Sql::DeleteId)) {
      bind_text(del, 1, item.id);
      sqlite3_step(del);
      sqlite3_reset(del);
    }
  }

  // Kept counts as restored, since the origin has its file and the item is settled. A Failed item
  // keeps its row.
  void count(Item& item, Outcome o) {
    item.done = true;
    if (o == Outcome::PutBack || o == Outcome::Kept) {
      ++restored;
      forget(item);
    } else {
      ++failed;
      if (o == Outcome::Missing) forget(item);  // nothing left to restore, ever
    }
  }

  Outcome restore(Item& item) {
    std::string name;
    Fd parent = open_origin_parent(item.origin, name);
    Outcome o = parent ? put_back(item, parent.get(), name) : Outcome::Failed;
    count(item, o);
    return o;
  }

  // A main file's -wal and -shm follow it. Beside a file that was kept they are dropped: a log of
  // another version of the database would corrupt the one in place.
  void follow_companions(const Item& main, Outcome o, bool was_file) {
    if (!was_file || (o != Outcome::PutBack && o != Outcome::Kept)) return;
    std::string key = companion_key(main.origin, main.id);
    for (int k = 0; k < 2; ++k) {
      auto it = companions[k].find(key);
      Item* c = it == companions[k].end() ? nullptr : &items[it->second];
      if (c && c->done) c = nullptr;
      if (c && o == Outcome::PutBack) {
        restore(*c);
      } else if (c) {
        delete_item(c->id, c->origin);
        count(*c, Outcome::Kept);
      } else if (o == Outcome::PutBack) {
        // The bin has none of this kind: one lying beside the restored file is stale.
        std::string stale = main.origin + std::string(kCompanions[k]);
        std::string name;
        Fd parent = open_origin_parent(stale, name);
        if (parent) unlinkat(parent.get(), name.c_str(), 0);
      }
    }
  }

  void run() {
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
      int k = companion_kind(items[i].origin);
      if (k < 0) continue;
      std::string_view base(items[i].origin);
      base.remove_suffix(kCompanions[k].size());
      companions[k].emplace(companion_key(base, items[i].id), i);
    }
    for (Item& item : items) {
      if (item.done || companion_kind(item.origin) >= 0) continue;
      struct stat st;
      Fd bin = locate_item(item.id, item.origin);
      bool was_file = bin && fstatat(bin.get(), item.id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(st.st_mode);
      Outcome o = restore(item);
      follow_companions(item, o, was_file);
    }
    for (Item& item : items)
      if (!item.done) restore(item);
  }
};

}  // namespace

std::string recycle_restore_reply(std::string_view arg) {
  std::optional<std::string_view> pkg = package_argument(arg);
  if (!pkg) return "INVALID\n";
  StoreHandle store = acquire_store();
  if (!store) return "FAIL\n";
  sqlite3_stmt* sel = store.stmt(Sql::SelectRestore);
  if (!sel) return "FAIL\n";
  bind_text(sel, 1, *pkg);
  sqlite3_bind_int64(sel, 2, wall_seconds());
  std::vector<Item> items;
  int rc;
  while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
    if (sqlite3_column_type(sel, 0) == SQLITE_NULL || sqlite3_column_type(sel, 1) == SQLITE_NULL)
      continue;
    Item it{column(sel, 0), column(sel, 1)};
    if (it.id.size() > kIdLength) it.id.resize(kIdLength);
    if (valid_id(it.id)) items.push_back(std::move(it));
  }
  sqlite3_reset(sel);
  if (rc != SQLITE_DONE) return "FAIL\n";
  Restorer r(store, items);
  r.run();
  return "OK " + std::to_string(r.restored) + " " + std::to_string(r.failed) + "\n";
}

std::string recycle_purge_reply(std::string_view arg) {
  std::optional<std::string_view> pkg = package_argument(arg);
  if (!pkg) return "INVALID\n";
  StoreHandle store = acquire_store();
  if (!store) return "FAIL\n";
  sqlite3_stmt* sel = store.stmt(Sql::SelectPurge);
  if (!sel) return "FAIL\n";
  bind_text(sel, 1, *pkg);
  std::vector<std::pair<std::string, std::string>> ids;
  int rc;
  while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
    std::string id = column(sel, 0).substr(0, kIdLength);
    if (valid_id(id)) ids.emplace_back(std::move(id), column(sel, 1));
  }
  sqlite3_reset(sel);
  if (rc != SQLITE_DONE) return "FAIL\n";
  for (const auto& [id, origin] : ids) delete_item(id, origin);
  sqlite3_stmt* del = store.stmt(Sql::DeletePurge);
  if (!del) return "FAIL\n";
  bind_text(del, 1, *pkg);
  rc = sqlite3_step(del);
  sqlite3_reset(del);
  if (rc != SQLITE_DONE) return "FAIL\n";  // reported, not shown as "nothing to purge"
  return "OK " + std::to_string(sqlite3_changes(store.db())) + "\n";
}

std::string recycle_list_reply() {
  std::string out = "OK\n";
  StoreHandle store = acquire_store();
  if (!store) return out;
  sqlite3_stmt* st = store.stmt(Sql::List);
  if (!st) return out;
  sqlite3_bind_int64(st, 1, wall_seconds());
  // One line for each package: name, item count, total bytes and earliest expiry, such as
  // "com.example 3 4096 1700000000". Negative sums and times are shown as 0.
  while (sqlite3_step(st) == SQLITE_ROW) {
    out += column(st, 0);
    out += ' ';
    out += std::to_string(sqlite3_column_int64(st, 1));
    out += ' ';
    out += std::to_string(std::max<long long>(0, sqlite3_column_int64(st, 2)));
    out += ' ';
    out += std::to_string(std::max<long long>(0, sqlite3_column_int64(st, 3)));
    out += '\n';
  }
  sqlite3_reset(st);
  return out;
}

}  // namespace tidyd
