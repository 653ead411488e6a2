#include "storage/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "storage/recycle_bin.h"

namespace tidyd {
namespace {

constexpr const char* kDbSuffixes[] = {".db", ".db3", ".sl3", ".sqlite", ".sqlite3", ".sdb", ".s3db"};

bool ends_with(const char* name, size_t len, const char* suffix) {
  size_t s = std::strlen(suffix);
  return len >= s && std::memcmp(name + len - s, suffix, s) == 0;
}

// SQLite keeps a database's uncommitted state beside it; a removed database takes them along.
void remove_companions(int dirfd, const char* name) {
  size_t len = std::strlen(name);
  if (len < 3 || len > 255) return;
  bool db = false;
  for (const char* s : kDbSuffixes) db = db || ends_with(name, len, s);
  if (!db) return;
  std::string c(name);
  if (len < 252) {
    unlinkat(dirfd, (c + "-wal").c_str(), 0);
    unlinkat(dirfd, (c + "-shm").c_str(), 0);
  }
  if (len < 248) unlinkat(dirfd, (c + "-journal").c_str(), 0);
}

// unlinkat without flags, companions after a database. Returns 0 or errno.
int unlink_file(int dirfd, const char* name, unsigned char d_type) {
  if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return errno;
  if (d_type != DT_LNK) remove_companions(dirfd, name);
  return 0;
}

bool rmdir_or_tree(int dirfd, const char* name) {
  if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  // ENOTDIR: the directory was replaced (by a link, say) since it was listed; remove_tree then
  // unlinks what stands there now, without following it.
  if (errno == ENOTEMPTY || errno == EEXIST || errno == EBUSY || errno == EPERM || errno == ENOTDIR)
    return remove_tree(dirfd, name);
  return false;
}

// One directory of a tree removal. Only the deepest kOpenFrames frames hold a descriptor, so a
// tree of any depth needs a bounded number of them; a frame above that is closed on the way down
// and reopened on the way back up as ".." of its child, checked to be the same directory.
struct TreeFrame {
  Fd fd;
  std::string name;  // in the parent frame's directory
  std::unique_ptr<char[]> buf;
  DirReader reader;
  dev_t dev = 0;  // identity, recorded when the descriptor is closed
  ino_t ino = 0;
  bool rescanned = false;
  bool failed = false;  // something below could not go: a second pass would fail again
  TreeFrame(int f, std::string n, size_t bytes)
      : fd(f), name(std::move(n)), buf(std::make_unique<char[]>(bytes)),
        reader(f, buf.get(), bytes) {}
};

constexpr size_t kTreeBuffer = 8192;
constexpr size_t kOpenFrames = 64;

std::atomic<void (*)(size_t)> g_frame_closed{nullptr};

void close_frame(TreeFrame& f, size_t depth) {
  struct stat st;
  if (fstat(f.fd.get(), &st) == 0) f.dev = st.st_dev, f.ino = st.st_ino;
  f.fd.reset();
  f.buf.reset();
  if (auto hook = g_frame_closed.load()) hook(depth);
}

// A directory below the removed one on another mount (a bind of other data, a volume) is not
// part of it: the removal leaves it, and so the folders above it.
bool other_mount(int dir, uint64_t mount) { return mount_id_of(dir) != mount; }

// Reopens `f` from its open child frame; false when ".." is no longer that directory.
bool reopen_frame(TreeFrame& f, const TreeFrame& child) {
  Fd up(openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!up || fstat(up.get(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) return false;
  f.fd = std::move(up);
  f.buf = std::make_unique<char[]>(kTreeBuffer);
  f.reader = DirReader(f.fd.get(), f.buf.get(), kTreeBuffer);  // reads again from the start
  return true;
}

}  // namespace

bool remove_tree(int dirfd, const char* name) {
  int top = open_dir_at(dirfd, name, true);
  if (top < 0) {
    if (errno == ENOENT) return true;
    if (errno == ENOTDIR || errno == ELOOP) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
    return false;
  }
  uint64_t mount = mount_id_of(top);
  if (mount != mount_id_of(dirfd)) {  // the matched folder is itself a mount point
    close(top);
    return false;
  }
  std::vector<std::unique_ptr<TreeFrame>> stack;
  stack.push_back(std::make_unique<TreeFrame>(top, name, kTreeBuffer));
  bool ok = true;
  while (!stack.empty()) {
    TreeFrame& f = *stack.back();
    DirEntry e;
    if (f.reader.next(e)) {
      unsigned char t = e.type;
      if (t == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(f.fd.get(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (t != DT_DIR) {
        if (unlink_file(f.fd.get(), e.name, t) != 0) ok = false, f.failed = true;
        continue;
      }
      if (unlinkat(f.fd.get(), e.name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      int child = open_dir_at(f.fd.get(), e.name, true);
      if (child >= 0 && other_mount(child, mount)) close(child), child = -1;
      if (child < 0) {
        ok = false, f.failed = true;
        continue;
      }
      stack.push_back(std::make_unique<TreeFrame>(child, e.name, kTreeBuffer));
      if (stack.size() > kOpenFrames) {
        size_t depth = stack.size() - 1 - kOpenFrames;
        close_frame(*stack[depth], depth);
      }
      continue;
    }
    // The directory is read to its end: remove it from its parent, or start over once when
    // something appeared meanwhile.
    TreeFrame* up = stack.size() >= 2 ? stack[stack.size() - 2].get() : nullptr;
    if (up && !up->fd && !reopen_frame(*up, f)) return false;  // the tree moved under us
    int parent = up ? up->fd.get() : dirfd;
    if (unlinkat(parent, f.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (errno == ENOTEMPTY && !f.rescanned && !f.failed) {
        f.rescanned = true;
        f.reader.rewind();
        continue;
      }
      ok = false;
      if (up) up->failed = true;
    }
    stack.pop_back();
  }
  return ok;
}

void set_tree_frame_closed_hook_for_test(void (*hook)(size_t depth)) { g_frame_closed.store(hook); }

uint64_t mount_id_of(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID))
    return sx.stx_mnt_id;
  struct stat st;  // kernels before 5.8: the device tells file systems apart, not binds
  if (fstat(fd, &st) != 0) return ~uint64_t{0};
  return (uint64_t{1} << 63) | static_cast<uint64_t>(st.st_dev);
}

bool remove_file(int dirfd, const char* name, unsigned char d_type) {
  if (d_type == DT_DIR) return rmdir_or_tree(dirfd, name);
  int err = unlink_file(dirfd, name, d_type);
  if (err == 0) return true;
  if (d_type != DT_UNKNOWN || (err != EPERM && err != EISDIR)) return false;
  return rmdir_or_tree(dirfd, name);
}

bool remove_entry(int dirfd, const char* name, std::string_view full_path, unsigned char d_type) {
  if (RecycleBatch* batch = current_batch())
    return recycle_entry(*batch, dirfd, name, full_path, d_type);
  if (d_type == DT_DIR) {
    if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    return remove_tree(dirfd, name);
  }
  return remove_file(dirfd, name, d_type);
}

}  // namespace tidyd
