#include "storage/recycle_companions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <unordered_set>

#include "core/dir_reader.h"
#include "core/fd.h"

namespace tidyd::recycle {
namespace {

// A listing pays once this many files of a directory were recycled and they are at least a
// 32nd of its entries (judged from the directory's size, about 20 bytes an entry or more).
constexpr int kListAfter = 8;
constexpr long long kShare = 32;
constexpr long long kBytesPerEntry = 20;

struct DirMemo {
  unsigned batch = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  long long files = 0;
  bool listed = false;
  bool unlistable = false;
  std::unordered_set<std::string> companions;  // names ending in -wal or -shm
};

bool is_companion_name(std::string_view n) {
  return n.size() > 4 && (n.ends_with("-wal") || n.ends_with("-shm"));
}

// Lists through a descriptor of its own: the caller may be reading `dirfd` itself.
bool list_companions(int dirfd, DirMemo& m) {
  Fd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  DirReader reader(fd.get());
  for (DirEntry e; reader.next(e);) {
    std::string_view n(e.name, e.length);
    if (is_companion_name(n)) m.companions.emplace(n);
  }
  return reader.error() == 0;
}

}  // namespace

unsigned companions_may_exist(int dirfd, unsigned batch_seq, std::string_view name) {
  constexpr unsigned kBoth = kMayHaveWal | kMayHaveShm;
  thread_local DirMemo m;
  struct stat st;
  if (fstat(dirfd, &st) != 0) return kBoth;
  if (m.batch != batch_seq || m.dev != st.st_dev || m.ino != st.st_ino) {
    m.batch = batch_seq;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.files = 0;
    m.listed = m.unlistable = false;
    m.companions.clear();
  }
  ++m.files;
  if (!m.listed && !m.unlistable && m.files >= kListAfter &&
      m.files * kShare * kBytesPerEntry >= st.st_size) {
    m.listed = list_companions(dirfd, m);
    m.unlistable = !m.listed;
  }
  if (!m.listed) return kBoth;
  std::string probe(name);
  unsigned bits = 0;
  if (m.companions.count(probe + "-wal")) bits |= kMayHaveWal;
  if (m.companions.count(probe + "-shm")) bits |= kMayHaveShm;
  return bits;
}

}  // namespace tidyd::recycle
