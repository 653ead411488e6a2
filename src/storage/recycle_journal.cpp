/*
 * Records each item of a batch in an append-only file before its move, and turns the files of dead
 * batches into store rows. A batch writes through the descriptor journal_create returns, whose
 * lock marks the journal as live until that descriptor closes or the process dies. replay_journals
 * takes the files it can lock, and journal_parse drops the cancelled records. What remains is
 * checked against the bin and inserted, one transaction per file.
 */
#include "storage/recycle_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "core/dir_reader.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "storage/recycle_domain.h"
#include "storage/recycle_fs.h"
#include "storage/recycle_origin.h"

namespace tidyd::recycle {
namespace {

constexpr char kItem = 'R';
constexpr char kCancel = 'X';
// kind, id, ts, bytes, is_dir, origin length; then the origin.
constexpr size_t kHeader = 1 + kIdLength + 8 + 8 + 1 + 4;

// Fields are raw bytes in host order, copied with memcpy because they lie unaligned in the record.
template <typename T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

template <typename T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Inserts the records of one journal in one transaction; false leaves the journal for later.
bool replay_one(StoreHandle& store, std::string_view data) {
  sqlite::Transaction tx(store.db());
  if (!tx.begun()) return false;
  sqlite3_stmt* st = store.stmt(Sql::InsertReplay);
  bool ok = st != nullptr;
  journal_parse(data, [&](const JournalRecord& r) {
    // A malformed id is skipped without failing the journal, and before it can serve as a file
    // name below. After a failed insert the remaining records do nothing.
    if (!ok || !valid_id(r.id)) return;
    std::string id(r.id);
    std::string part = id + std::string(kPartSuffix);
    // An interrupted copy: its source is still in place.
    for (const std::string& dir : {store_for(r.origin), std::string(paths::kRecycleDir)})
      if (Fd fd = open_dir_path(dir)) delete_entry(fd.get(), part.c_str());
    if (!locate_item(id, r.origin)) return;  // never moved, or put back
    PackageSpan pkg = origin_package(r.origin);
    if (!insert_item(st, id, pkg.in(r.origin), r.origin, r.bytes, r.ts, r.is_dir)) ok = false;
  });
  return ok && tx.commit();
}

}  // namespace

Fd journal_create(int journal_dir, const char* name) {
  Fd fd(openat(journal_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
               0600));
  // A replay may have locked the file since its creation; the name is then given up and the caller
  // gets an invalid Fd.
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    unlinkat(journal_dir, name, 0);
    fd.reset();
  }
  return fd;
}

bool journal_append(int fd, const JournalRecord& r) {
  // The parser finds fields by fixed offsets, so an id of another length would shift all that
  // follows.
  if (r.id.size() != kIdLength || r.origin.size() > UINT32_MAX) return false;
  thread_local std::string buf;
  buf.clear();
  buf.push_back(kItem);
  buf.append(r.id);
  put<int64_t>(buf, r.ts);
  put<int64_t>(buf, r.bytes);
  buf.push_back(r.is_dir ? 1 : 0);
  put<uint32_t>(buf, static_cast<uint32_t>(r.origin.size()));
  buf.append(r.origin);
  return write_all(fd, buf);  // one write: a kill cannot interleave it with another record
}

bool journal_cancel(int fd, std::string_view id) {
  if (id.size() != kIdLength) return false;
  char b[1 + kIdLength];
  b[0] = kCancel;
  std::memcpy(b + 1, id.data(), kIdLength);
  return write_all(fd, std::string_view(b, sizeof b));
}

// Records are views into `data`, valid only as long as it is. They are held back until the end
// because a cancellation follows the record it voids.
void journal_parse(std::string_view data, const std::function<void(const JournalRecord&)>& fn) {
  std::vector<JournalRecord> records;
  std::unordered_set<std::string_view> cancelled;
  size_t pos = 0;
  while (pos < data.size()) {
    const char* p = data.data() + pos;
    size_t left = data.size() - pos;
    if (p[0] == kCancel && left >= 1 + kIdLength) {
      cancelled.insert(data.substr(pos + 1, kIdLength));
      pos += 1 + kIdLength;
      continue;
    }
    if (p[0] != kItem || left < kHeader) break;
    JournalRecord r;
    r.id = data.substr(pos + 1, kIdLength);
    r.ts = get<int64_t>(p + 1 + kIdLength);
    r.bytes = get<int64_t>(p + 1 + kIdLength + 8);
    r.is_dir = p[1 + kIdLength + 16] != 0;
    uint32_t len = get<uint32_t>(p + 1 + kIdLength + 17);
    // With a 38-byte header, a 20-byte origin needs 58 bytes; if 50 are left, 12 < 20 ends the
    // parse and earlier records still count.
    if (left - kHeader < len) break;
    r.origin = data.substr(pos + kHeader, len);
    records.push_back(r);
    pos += kHeader + len;
  }
  for (const JournalRecord& r : records)
    if (!cancelled.count(r.id)) fn(r);
}

void replay_journals(StoreHandle& store) {
  Fd dir = open_dir_path(paths::kRecycleJournalDir);
  if (!dir) return;
  DirReader reader(dir.get());
  std::vector<std::string> names;
  // Names are gathered first, since the loop below unlinks from this directory.
  for (DirEntry e; reader.next(e);) names.emplace_back(e.name, e.length);
  for (const std::string& name : names) {
    Fd fd(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live batch's
    std::string data;
    if (read_fd_capped(fd.get(), data, SIZE_MAX) != 0) continue;
    // Unlinked only after the commit: a death in between leaves the journal to be replayed again.
    if (replay_one(store, data)) unlinkat(dir.get(), name.c_str(), 0);
  }
}

}  // namespace tidyd::recycle
