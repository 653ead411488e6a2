/*
 * Moves removed entries into a bin directory under fresh ids and records them in a database when
 * the batch ends. open_batch joins or starts the one shared batch; recycle_entry journals an item,
 * moves it and queues it in the calling thread's shard; the last close_batch gathers the shards,
 * commits the rows and drops the journals. Locks are taken in the order `life`, `gate`, shard
 * `mu`. Moves hold `gate` shared, so the batch cannot end under a move in progress.
 */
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

#include "core/paths.h"
#include "core/settings.h"
#include "storage/recycle_companions.h"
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

// `pkg` is resolved against `origin` when the row is written, so the two must stay together.
struct PendingItem {
  char id[kIdLength + 1] = {};
  std::string origin;
  PackageSpan pkg;
  long long bytes = 0;
  long long ts = 0;
  bool is_dir = false;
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

}  // namespace

// The one batch of the process. Overlapping runs share it: `users` counts the open handles.
struct RecycleBatchState {
  std::mutex life;          // opening and closing (users, directories, commit)
  std::shared_mutex gate;   // held shared by every move, exclusively while the batch ends
  int users = 0;
  bool open = false;        // under `gate`
  Fd bin;
  Fd journals;
  long long ts = 0;
  unsigned seq = 0;         // tells batches apart
  std::string token;        // names the batch's journal files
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

// Across file systems: copied under a temporary name, renamed to the id when complete, then the
// source is removed.
MoveIn copy_in(RecycleBatchState& s, int dirfd, const char* name, const PendingItem& item) {
  std::string part = std::string(item.id) + std::string(kPartSuffix);
  int bin = s.bin.get();
  if (copy_entry(dirfd, name, bin, part.c_str()) != 0) return MoveIn::Failed;
  // Until this rename the id does not exist in the bin, so an interrupted copy is never found
  // under an item's id.
  if (rename_noreplace(bin, part.c_str(), bin, item.id) != 0) {
    delete_entry(bin, part.c_str());
    return MoveIn::Failed;
  }
  // A failed removal may already have taken part of the tree, so the copy is kept. A single file
  // is still whole if its unlink fails, so there the copy is deleted instead.
  if (item.is_dir) return remove_tree(dirfd, name) ? MoveIn::Moved : MoveIn::SourceLeft;
  if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return MoveIn::Moved;
  delete_entry(bin, item.id);
  return MoveIn::Failed;
}

// Journals the item under a fresh id and moves it; a failed move cancels its record.
MoveIn move_in(RecycleBatchState& s, Shard& sh, int dirfd, const char* name, PendingItem& item) {
  for (int attempt = 0; attempt <= kIdRetries; ++attempt) {
    make_id(item.ts, item.id);
    // The record comes before the move, so an entry is not put in the bin without a journal line
    // naming it.
    if (!journal_item(s, sh, item)) return MoveIn::Failed;
    int e = rename_noreplace(dirfd, name, s.bin.get(), item.id);
    if (e == 0) return MoveIn::Moved;
    MoveIn r = MoveIn::Failed;
    if (e == EXDEV) r = copy_in(s, dirfd, name, item);
    if (r != MoveIn::Failed) return r;
    journal_undo(sh, item);
    // Only an id already taken is worth another round; other errors, including a failed copy after
    // EXDEV, end the attempt.
    if (e != EEXIST) return MoveIn::Failed;
  }
  return MoveIn::Failed;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_special(unsigned char type) {
  return type == DT_FIFO || type == DT_CHR || type == DT_BLK || type == DT_SOCK;
}

bool recycle_one(RecycleBatchState& s, int dirfd, const char* name, std::string_view origin_in,
                 unsigned char type, bool companion) {
  size_t nlen = name ? strnlen(name, NAME_MAX + 1) : 0;
  if (nlen == 0 || nlen > NAME_MAX || !strcmp(name, ".") || !strcmp(name, "..")) return false;
  if (dirfd < 0) return false;
  std::string_view origin = normalise_origin(origin_in);
  if (origin.empty() || origin == "/") return false;
  OriginInfo info = read_origin(origin);
  if (info.refused) return false;

  long long bytes = 0;
  // The stat supplies the size and settles DT_UNKNOWN. Directories and links are recorded with 0
  // bytes.
  if (type != DT_DIR && type != DT_LNK) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    type = IFTODT(st.st_mode);
    if (S_ISREG(st.st_mode)) bytes = st.st_size;
  }
  // Pipes, sockets and device nodes are deleted outright, not kept; one that is already gone
  // counts as removed.
  if (is_special(type)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;

  PendingItem item;
  item.origin.assign(origin);
  item.pkg = info.pkg;
  item.bytes = bytes;
  item.ts = s.ts;
  item.is_dir = type == DT_DIR;
  Shard& sh = my_shard(s);
  MoveIn moved = move_in(s, sh, dirfd, name, item);
  if (moved == MoveIn::Failed) return false;
  {
    // The lock must end with this block: the companion call below runs on the same thread, hence
    // the same shard, and would deadlock on `mu`.
    std::lock_guard<std::mutex> lock(sh.mu);
    if (sh.items.capacity() == 0) sh.items.reserve(64);
    sh.items.push_back(std::move(item));
  }
  // A database's -wal and -shm go with it, each an item of its own.
  std::string_view nm(name, nlen);
  // Room for the 4-byte suffix: 251 + 4 = 255, which is NAME_MAX, and 4091 + 4 = 4095 for the
  // path. `companion` stops the nested call from looking for companions in turn.
  if (!companion && type == DT_REG && nlen < 252 && origin.size() < 4092 &&
      !ends_with(nm, "-wal") && !ends_with(nm, "-shm")) {
    unsigned maybe = companions_may_exist(dirfd, s.seq, nm);
    for (std::string_view suffix : {"-wal", "-shm"}) {
      if (!(maybe & (suffix == "-wal" ? kMayHaveWal : kMayHaveShm))) continue;
      char cname[NAME_MAX + 1];
      std::memcpy(cname, name, nlen);
      std::memcpy(cname + nlen, suffix.data(), suffix.size());
      cname[nlen + suffix.size()] = '\0';
      struct stat st;
      if (fstatat(dirfd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // most files have none
      std::string corigin = std::string(origin).append(suffix);
      // The result is ignored: a companion that stays behind does not change the answer for the
      // database itself.
      recycle_one(s, dirfd, cname, corigin, DT_UNKNOWN, true);
    }
  }
  return moved == MoveIn::Moved;
}

// Records every moved item, or deletes them all when they cannot be recorded: the bin never
// keeps an item no restore could reach.
void commit(RecycleBatchState& s, const std::vector<PendingItem>& items) {
  if (items.empty()) return;
  StoreHandle store = acquire_store();
  // Takes the write lock at the start, so a competing writer shows up here and not midway through
  // the inserts.
  bool begun = store && store.exec("BEGIN IMMEDIATE");
  sqlite3_stmt* ins = begun ? store.stmt(Sql::Insert) : nullptr;
  bool ok = ins != nullptr;
  for (size_t i = 0; ok && i < items.size(); ++i) {
    const PendingItem& it = items[i];
    ok = insert_item(ins, std::string_view(it.id, kIdLength), it.pkg.in(it.origin), it.origin,
                     it.bytes, it.ts, it.is_dir);
  }
  // One transaction covers the batch: a single failed insert or a failed commit leads to the
  // deletion of all its items.
  if (ok && store.exec("COMMIT")) return;
  if (begun) store.exec("ROLLBACK");
  for (const PendingItem& it : items) delete_entry(s.bin.get(), it.id);
}

bool start_batch(RecycleBatchState& s) {
  s.bin = make_dirs_open(paths::kRecycleDir, 0700);
  s.journals = make_dirs_open(paths::kRecycleJournalDir, 0700);
  if (!s.bin || !s.journals) {
    s.bin.reset();
    s.journals.reset();
    return false;
  }
  s.ts = wall_seconds();
  // Counts from 1, so a batch differs from the 0 that an unused companion memo starts with.
  s.seq = g_batch_seq.fetch_add(1) + 1;
  char token[64];
  // Time 1700000000, process 1234 and batch 1 give "0006553f100-1234-1"; journal_name then adds
  // "-5" for shard 5.
  std::snprintf(token, sizeof token, "%011llx-%d-%u",
                static_cast<unsigned long long>(s.ts), static_cast<int>(getpid()), s.seq);
  s.token = token;
  {
    // Opened last, once the directories, time and token are in place, because moves read them
    // without `life`.
    std::unique_lock<std::shared_mutex> gate(s.gate);
    s.open = true;
  }
  // Set before the pointer is published, and left set when the batch ends: a thread still holding
  // the pointer then reaches `open` and is turned away there.
  g_shared_handle.state = &s;
  g_current.store(&g_shared_handle);
  return true;
}

void end_batch(RecycleBatchState& s) {
  // Cleared first, so that new callers of current_batch stop arriving while the gate is awaited.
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
  // Runs outside `gate` but still under `life`, so a new batch cannot start and replace the
  // directories and token used here. With `open` false, no move touches the shards any more.
  commit(s, items);
  // Recorded or deleted: the journals are no longer needed (their lock goes with them).
  for (int i = 0; i < kShards; ++i) {
    if (!journaled[i]) continue;
    // Unlinked while the descriptor, and with it the lock, is still held.
    unlinkat(s.journals.get(), journal_name(s, i).c_str(), 0);
    s.shards[i].journal.reset();
  }
  s.bin.reset();
  s.journals.reset();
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

void close_batch(RecycleBatch& batch) {
  if (!batch.state || &batch == &g_shared_handle) return;
  RecycleBatchState& s = *batch.state;
  // Cleared before the count drops, so a second close or the destructor does nothing.
  batch.state = nullptr;
  std::lock_guard<std::mutex> lock(s.life);
  if (--s.users > 0) return;
  end_batch(s);
}

RecycleBatch* current_batch() { return g_current.load(); }

bool recycle_entry(RecycleBatch& batch, int dirfd, const char* name, std::string_view origin,
                   unsigned char d_type) {
  if (!batch.state) return false;
  RecycleBatchState& s = *batch.state;
  // Held for the whole move, companions included; `open` is valid only under it.
  std::shared_lock<std::shared_mutex> gate(s.gate);
  if (!s.open) return false;
  return recycle_one(s, dirfd, name, origin, d_type, false);
}

void recycle_set_clock_for_test(long long (*wall)()) { set_wall_clock(wall); }

void recycle_reset_for_test() { reset_store(); }

}  // namespace tidyd
