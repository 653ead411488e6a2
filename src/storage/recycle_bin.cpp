#include "storage/recycle_bin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/dir_reader.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "storage/mount_points.h"
#include "storage/recycle_companions.h"
#include "storage/recycle_domain.h"
#include "storage/recycle_fs.h"
#include "storage/recycle_journal.h"
#include "storage/recycle_origin.h"
#include "storage/recycle_store.h"
#include "storage/remove.h"

namespace tidyd {

using namespace recycle;

namespace {

constexpr int kShards = 32;
// Retries come after the first attempt, so up to 4 ids are tried.
constexpr int kIdRetries = 3;
constexpr std::string_view kSwitchKey = "回收站";

// What an entry is to the run: the entry a rule matched (the one its count has), a database's
// companion, or content of a folder that holds a mount and so is binned entry by entry.
enum class Role { Matched, Companion, Content };

struct PendingItem {
  char id[kIdLength + 1] = {};
  std::string origin;
  PackageSpan pkg;
  long long bytes = 0;
  long long ts = 0;
  bool is_dir = false;
  bool counted = false;
  int store = 0;  // index into the batch's stores
};

// The alignment keeps the locks of neighbouring shards off a common 64-byte cache line.
struct alignas(64) Shard {
  std::mutex mu;
  std::vector<PendingItem> items;
  Fd journal;
};

// SourceLeft means the copy in the bin is complete but the source directory could not be fully
// removed. The item is still recorded, while recycle_one returns false.
enum class MoveIn { Moved, SourceLeft, Failed };

// A store the batch moves into; [0] is the data directory's, the fallback of every domain.
struct StoreDir {
  std::string path;
  Fd fd;
};

}  // namespace

// The one batch of the process. Overlapping runs share it: `users` counts the open handles.
struct RecycleBatchState {
  std::mutex life;          // opening and closing (users, directories, commit)
  std::shared_mutex gate;   // held shared by every move, exclusively while the batch ends
  int users = 0;
  bool open = false;        // under `gate`
  bool refusing = false;    // the bin is on but its store is unusable: nothing is removed
  Fd journals;
  long long ts = 0;
  unsigned seq = 0;         // tells batches apart
  std::string token;        // names the batch's journal files
  std::mutex stores_mu;
  std::vector<StoreDir> stores;
  MountPoints mounts;
  Shard shards[kShards];
};

namespace {

RecycleBatchState& batch_state() {
  static RecycleBatchState s;
  return s;
}

// The handle current_batch() gives out; it never closes the batch itself.
RecycleBatch g_shared_handle;

std::atomic<RecycleBatch*> g_current{nullptr};
std::atomic<unsigned> g_next_shard{0};
std::atomic<unsigned> g_batch_seq{0};

// Each thread keeps the shard it draws first, for later batches too. With 32 shards the 33rd
// thread gets shard 0 again, so a shard can have several users and needs its mutex.
Shard& my_shard(RecycleBatchState& s) {
  thread_local int index = -1;
  if (index < 0) index = static_cast<int>(g_next_shard.fetch_add(1) % kShards);
  return s.shards[index];
}

std::string journal_name(const RecycleBatchState& s, int shard) {
  return s.token + "-" + std::to_string(shard);
}

// The store the origin's entries go to, opened once per batch; 0 when its domain has none.
int store_index(RecycleBatchState& s, std::string_view origin) {
  std::string path = store_for(origin);
  std::lock_guard<std::mutex> lock(s.stores_mu);
  for (size_t i = 0; i < s.stores.size(); ++i)
    if (s.stores[i].path == path) return s.stores[i].fd ? static_cast<int>(i) : 0;
  s.stores.push_back({path, open_store(path)});
  return s.stores.back().fd ? static_cast<int>(s.stores.size() - 1) : 0;
}

int store_fd(RecycleBatchState& s, int index) {
  std::lock_guard<std::mutex> lock(s.stores_mu);
  return s.stores[static_cast<size_t>(index)].fd.get();
}

bool journal_item(RecycleBatchState& s, Shard& sh, const PendingItem& item) {
  std::lock_guard<std::mutex> lock(sh.mu);
  // The file is created with the shard's first item, so idle shards leave none to remove.
  if (!sh.journal) {
    int index = static_cast<int>(&sh - s.shards);
    sh.journal = journal_create(s.journals.get(), journal_name(s, index).c_str());
    if (!sh.journal) return false;
  }
  return journal_append(sh.journal.get(), {item.id, item.ts, item.bytes, item.is_dir, item.origin});
}

void journal_undo(Shard& sh, const PendingItem& item) {
  std::lock_guard<std::mutex> lock(sh.mu);
  if (sh.journal) journal_cancel(sh.journal.get(), item.id);
}

// Where a rename cannot go: copied under a temporary name, renamed to the id when complete, then
// the source is removed.
MoveIn copy_in(int bin, int dirfd, const char* name, const PendingItem& item) {
  std::string part = std::string(item.id) + std::string(kPartSuffix);
  int e = copy_entry(dirfd, name, bin, part.c_str());
  if (e == kSpecialNotCopied)
    log_line("⚠️回收站无法保存其中的特殊文件，已保留原处: " + item.origin);
  if (e != 0) return MoveIn::Failed;
  if (rename_noreplace(bin, part.c_str(), bin, item.id) != 0) {
    delete_entry(bin, part.c_str());
    return MoveIn::Failed;
  }
  if (item.is_dir) return remove_tree(dirfd, name) ? MoveIn::Moved : MoveIn::SourceLeft;
  if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return MoveIn::Moved;
  delete_entry(bin, item.id);
  return MoveIn::Failed;
}

// Journals the item under a fresh id and moves it; a failed move cancels its record.
MoveIn move_in(RecycleBatchState& s, Shard& sh, int dirfd, const char* name, PendingItem& item) {
  int bin = store_fd(s, item.store);
  for (int attempt = 0; attempt <= kIdRetries; ++attempt) {
    make_id(item.ts, item.id);
    if (!journal_item(s, sh, item)) return MoveIn::Failed;
    int e = rename_noreplace(dirfd, name, bin, item.id);
    if (e == 0) return MoveIn::Moved;
    MoveIn r = MoveIn::Failed;
    if (e == EXDEV) r = copy_in(bin, dirfd, name, item);
    if (r != MoveIn::Failed) return r;
    journal_undo(sh, item);
    if (e != EEXIST) return MoveIn::Failed;
  }
  return MoveIn::Failed;
}

bool is_special(unsigned char type) {
  return type == DT_FIFO || type == DT_CHR || type == DT_BLK || type == DT_SOCK;
}

bool recycle_one(RecycleBatchState& s, int dirfd, const char* name, std::string_view origin_in,
                 unsigned char type, Role role);

// A folder that holds a mount stays, and so does the mount; the rest of its content goes entry
// by entry. True when everything but the mounts went.
bool recycle_around_mounts(RecycleBatchState& s, int dirfd, const char* name,
                           std::string_view origin, const std::string& host_dir) {
  Fd dir(open_dir_at(dirfd, name, true));
  if (!dir) return false;
  std::vector<std::pair<std::string, unsigned char>> entries;
  {
    DirReader reader(dir.get());
    for (DirEntry e; reader.next(e);) entries.emplace_back(std::string(e.name, e.length), e.type);
    if (reader.error()) return false;
  }
  bool all = true;
  for (const auto& [child, type] : entries) {
    if (s.mounts.is_mount_point(host_dir + "/" + child)) continue;
    std::string child_origin = std::string(origin) + "/" + child;
    if (!recycle_one(s, dir.get(), child.c_str(), child_origin, type, Role::Content)) all = false;
  }
  return all;
}

// A database's -wal and -shm go with it, each an item of its own.
void recycle_companions(RecycleBatchState& s, int dirfd, const char* name, size_t nlen,
                        std::string_view origin) {
  std::string_view nm(name, nlen);
  if (nlen >= 252 || origin.size() >= 4092 || nm.ends_with("-wal") || nm.ends_with("-shm")) return;
  unsigned maybe = companions_may_exist(dirfd, s.seq, nm);
  for (std::string_view suffix : {"-wal", "-shm"}) {
    if (!(maybe & (suffix == "-wal" ? kMayHaveWal : kMayHaveShm))) continue;
    std::string cname = std::string(nm).append(suffix);
    struct stat st;
    if (fstatat(dirfd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // most have none
    std::string corigin = std::string(origin).append(suffix);
    recycle_one(s, dirfd, cname.c_str(), corigin, DT_UNKNOWN, Role::Companion);
  }
}

bool recycle_one(RecycleBatchState& s, int dirfd, const char* name, std::string_view origin_in,
                 unsigned char type, Role role) {
  size_t nlen = name ? strnlen(name, NAME_MAX + 1) : 0;
  if (nlen == 0 || nlen > NAME_MAX || !strcmp(name, ".") || !strcmp(name, "..")) return false;
  if (dirfd < 0) return false;
  std::string_view origin = normalise_origin(origin_in);
  if (origin.empty() || origin == "/") return false;
  OriginInfo info = read_origin(origin);
  if (info.refused) return false;

  long long bytes = 0;
  if (type != DT_DIR && type != DT_LNK) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    type = IFTODT(st.st_mode);
    if (S_ISREG(st.st_mode)) bytes = st.st_size;
  }
  if (is_special(type)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  if (type == DT_DIR) {
    // A mount never travels into the bin (it would stay mounted there, and go at the purge).
    std::string host_dir = fd_path(dirfd) + "/" + name;
    if (s.mounts.is_mount_point(host_dir)) return false;
    if (s.mounts.any_below(host_dir)) return recycle_around_mounts(s, dirfd, name, origin, host_dir);
  }

  PendingItem item;
  item.origin.assign(origin);
  item.pkg = info.pkg;
  item.bytes = bytes;
  item.ts = s.ts;
  item.is_dir = type == DT_DIR;
  item.counted = role == Role::Matched;
  item.store = store_index(s, origin);
  Shard& sh = my_shard(s);
  MoveIn moved = move_in(s, sh, dirfd, name, item);
  if (moved == MoveIn::Failed) return false;
  {
    std::lock_guard<std::mutex> lock(sh.mu);
    if (sh.items.capacity() == 0) sh.items.reserve(64);
    sh.items.push_back(std::move(item));
  }
  if (role != Role::Companion && type == DT_REG) recycle_companions(s, dirfd, name, nlen, origin);
  return moved == MoveIn::Moved;
}

// Puts a moved item back where it was; false leaves it in the bin.
bool put_back(RecycleBatchState& s, const PendingItem& it) {
  std::string name;
  Fd parent = open_origin_parent(it.origin, name);
  if (!parent) return false;
  MoveResult m = move_entry(store_fd(s, it.store), it.id, parent.get(), name.c_str());
  return m == MoveResult::Moved || m == MoveResult::SourceLeft;
}

struct CommitResult {
  unsigned undone = 0;    // counted removals put back
  bool journals_done = true;
};

// Records every moved item. When they cannot be recorded, each goes back where it came from; one
// that cannot (its place was taken meanwhile) stays in the bin with its journal, which the next
// use of the store records. The bin never deletes what it could not record.
CommitResult commit(RecycleBatchState& s, const std::vector<PendingItem>& items) {
  CommitResult r;
  if (items.empty()) return r;
  std::string why;
  if (StoreHandle store = acquire_store(&why)) {
    sqlite::Transaction tx(store.db());
    sqlite3_stmt* ins = tx.begun() ? store.stmt(Sql::Insert) : nullptr;
    bool ok = ins != nullptr;
    for (size_t i = 0; ok && i < items.size(); ++i) {
      const PendingItem& it = items[i];
      ok = insert_item(ins, std::string_view(it.id, kIdLength), it.pkg.in(it.origin), it.origin,
                       it.bytes, it.ts, it.is_dir);
    }
    if (ok && tx.commit()) return r;
    if (why.empty()) why = sqlite3_errmsg(store.db());
  }
  unsigned back = 0, left = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {  // companions before their file
    if (put_back(s, *it)) {
      ++back;
      if (it->counted) ++r.undone;
    } else {
      ++left;
    }
  }
  std::string line = "⚠️回收站无法记录本次移入的 " + std::to_string(items.size()) + " 个项目（" +
                     why + "），已放回原处 " + std::to_string(back) + " 个";
  if (left > 0) line += "，" + std::to_string(left) + " 个留在回收站，待下次记录";
  log_line(line);
  if (left > 0) {
    r.journals_done = false;
    request_replay();
  }
  return r;
}

bool start_batch(RecycleBatchState& s) {
  std::string why;
  bool usable = static_cast<bool>(acquire_store(&why));
  Fd bin = make_dirs_open(paths::kRecycleDir, 0700);
  s.journals = make_dirs_open(paths::kRecycleJournalDir, 0700);
  if (usable && (!bin || !s.journals)) {
    usable = false;
    why = "目录无法创建";
  }
  // The user asked to keep what is removed: a bin that cannot keep it makes the run remove
  // nothing rather than delete for good.
  s.refusing = !usable;
  if (!usable) log_line("⚠️回收站无法使用（" + why + "），本次清理不删除任何项目");
  s.stores.clear();
  s.stores.push_back({std::string(paths::kRecycleDir), std::move(bin)});
  s.mounts.load();
  s.ts = wall_seconds();
  s.seq = g_batch_seq.fetch_add(1) + 1;
  char token[64];
  std::snprintf(token, sizeof token, "%011llx-%d-%u",
                static_cast<unsigned long long>(s.ts), static_cast<int>(getpid()), s.seq);
  s.token = token;
  {
    std::unique_lock<std::shared_mutex> gate(s.gate);
    s.open = true;
  }
  g_shared_handle.state = &s;
  g_current.store(&g_shared_handle);
  return true;
}

unsigned end_batch(RecycleBatchState& s) {
  g_current.store(nullptr);
  std::vector<PendingItem> items;
  bool journaled[kShards] = {};
  {
    std::unique_lock<std::shared_mutex> gate(s.gate);  // waits for moves in flight
    s.open = false;
    for (int i = 0; i < kShards; ++i) {
      Shard& sh = s.shards[i];
      std::lock_guard<std::mutex> lock(sh.mu);
      for (PendingItem& it : sh.items) items.push_back(std::move(it));
      sh.items.clear();
      journaled[i] = sh.journal.valid();
    }
  }
  CommitResult r = commit(s, items);
  // Recorded or put back: the journals are no longer needed (their lock goes with them).
  for (int i = 0; i < kShards; ++i) {
    if (!journaled[i]) continue;
    if (r.journals_done) unlinkat(s.journals.get(), journal_name(s, i).c_str(), 0);
    s.shards[i].journal.reset();
  }
  s.stores.clear();
  s.journals.reset();
  s.refusing = false;
  return r.undone;
}

}  // namespace

RecycleBatch::~RecycleBatch() {
  if (state && this != &g_shared_handle) close_batch(*this);
}

bool open_batch(RecycleBatch& batch) {
  // A handle that has already joined is not counted twice.
  if (batch.state) return true;
  std::optional<bool> on = switch_get(paths::kMainSettings, kSwitchKey);
  if (!on || !*on) return false;
  RecycleBatchState& s = batch_state();
  std::lock_guard<std::mutex> lock(s.life);
  // `users` rises only after a successful start, so after a failure the next open tries again.
  if (s.users == 0 && !start_batch(s)) return false;
  ++s.users;
  batch.state = &s;
  return true;
}

unsigned close_batch(RecycleBatch& batch) {
  if (!batch.state || &batch == &g_shared_handle) return 0;
  RecycleBatchState& s = *batch.state;
  batch.state = nullptr;
  std::lock_guard<std::mutex> lock(s.life);
  if (--s.users > 0) return 0;
  return end_batch(s);
}

RecycleBatch* current_batch() { return g_current.load(); }

bool recycle_entry(RecycleBatch& batch, int dirfd, const char* name, std::string_view origin,
                   unsigned char d_type) {
  if (!batch.state) return false;
  RecycleBatchState& s = *batch.state;
  std::shared_lock<std::shared_mutex> gate(s.gate);
  if (!s.open || s.refusing) return false;
  return recycle_one(s, dirfd, name, origin, d_type, Role::Matched);
}

void recycle_set_clock_for_test(long long (*wall)()) { set_wall_clock(wall); }

void recycle_reset_for_test() { reset_store(); }

}  // namespace tidyd
