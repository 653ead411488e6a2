#include "storage/recycle_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dir_reader.h"
#include "core/paths.h"
#include "storage/path_components.h"
#include "storage/remove.h"

namespace tidyd::recycle {
namespace {

bool is_dot_name(std::string_view s) { return s == "." || s == ".."; }

// Flags a copy takes; immutable and append-only would make the copy impossible to remove (and a
// source that has them cannot be removed, so such a move never completes).
constexpr int kCopiedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_DIRSYNC_FL |
                             FS_NOCOMP_FL | FS_COMPR_FL | FS_PROJINHERIT_FL;

std::string fd_entry_path(int dir, const char* name) {
  return paths::host(std::string(paths::kSelfFdDir) + "/" + std::to_string(dir)) + "/" + name;
}

// Every extended attribute from one entry onto another, through `list`, `get` and `set` calls of
// one kind (descriptors, or paths whose last link is not followed). A value the kernel refuses
// (a label the policy forbids) is skipped: the data matters more.
template <typename List, typename Get, typename Set>
void copy_xattrs_with(List list, Get get, Set set) {
  ssize_t n = list(nullptr, 0);
  if (n <= 0) return;
  std::string names(static_cast<size_t>(n), '\0');
  n = list(names.data(), names.size());
  if (n <= 0) return;
  names.resize(static_cast<size_t>(n));
  std::string value;
  for (size_t i = 0; i < names.size();) {
    const char* key = names.c_str() + i;
    i += std::strlen(key) + 1;
    ssize_t v = get(key, nullptr, 0);
    if (v < 0) continue;
    value.resize(static_cast<size_t>(v));
    v = get(key, value.data(), value.size());
    if (v >= 0) set(key, value.data(), static_cast<size_t>(v));
  }
}

void copy_xattrs_fd(int from, int to) {
  copy_xattrs_with([from](char* b, size_t n) { return flistxattr(from, b, n); },
                   [from](const char* k, char* b, size_t n) { return fgetxattr(from, k, b, n); },
                   [to](const char* k, const char* b, size_t n) { fsetxattr(to, k, b, n, 0); });
}

void copy_xattrs_at(int from_dir, const char* from, int to_dir, const char* to) {
  std::string f = fd_entry_path(from_dir, from), t = fd_entry_path(to_dir, to);
  copy_xattrs_with([&f](char* b, size_t n) { return llistxattr(f.c_str(), b, n); },
                   [&f](const char* k, char* b, size_t n) { return lgetxattr(f.c_str(), k, b, n); },
                   [&t](const char* k, const char* b, size_t n) { lsetxattr(t.c_str(), k, b, n, 0); });
}

void copy_flags(int from, int to) {
  int src = 0, dst = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &src) != 0 || !(src & kCopiedFlags)) return;
  if (ioctl(to, FS_IOC_GETFLAGS, &dst) != 0) dst = 0;
  dst |= src & kCopiedFlags;
  ioctl(to, FS_IOC_SETFLAGS, &dst);
}

// Gives a copy the owner, mode, times, extended attributes and flags of its source. The owner may
// be refused when the daemon is not root; the copy then keeps the daemon's.
void copy_attributes(int src, int fd, const struct stat& st) {
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Not fatal: an unprivileged copy stays the caller's.
  }
  fchmod(fd, st.st_mode & 07777);
  copy_xattrs_fd(src, fd);
  copy_flags(src, fd);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(fd, times);
}

bool fallback_errno(int e) {
  return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF || e == EPERM;
}

// Copies the data from offset 0 to the end: clone, else copy_file_range, else sendfile, else
// read and write, each later method going on from where the earlier one stopped.
bool copy_data(int in, int out) {
  if (ioctl(out, FICLONE, in) == 0) return true;
  off_t off = 0;
  int method = 0;
  while (true) {
    ssize_t n;
    if (method == 0) {
      off_t in_off = off, out_off = off;
      n = copy_file_range(in, &in_off, out, &out_off, 1 << 30, 0);
    } else if (method == 1) {
      if (lseek(out, off, SEEK_SET) < 0) return false;
      off_t in_off = off;
      n = sendfile(out, in, &in_off, 1 << 30);
    } else {
      char buf[65536];
      n = pread(in, buf, sizeof buf, off);
      if (n > 0) {
        ssize_t done = 0;
        while (done < n) {
          ssize_t w = pwrite(out, buf + done, static_cast<size_t>(n - done), off + done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          done += w;
        }
      }
    }
    if (n == 0) return true;
    if (n > 0) {
      off += n;
      continue;
    }
    if (errno == EINTR) continue;
    if (method < 2 && fallback_errno(errno)) {
      ++method;
      continue;
    }
    return false;
  }
}

int copy_regular(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
  Fd in(openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  Fd out(openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  if (!copy_data(in.get(), out.get())) {
    int e = errno ? errno : EIO;
    out.reset();
    unlinkat(dst_dir, dst_name, 0);
    return e;
  }
  copy_attributes(in.get(), out.get(), st);
  // The source is removed once the copy stands: its data must be on the disk first.
  if (fsync(out.get()) != 0) {
    int e = errno;
    out.reset();
    unlinkat(dst_dir, dst_name, 0);
    return e;
  }
  return 0;
}

int copy_symlink(int src_dir, const char* src_name, int dst_dir, const char* dst_name,
                 const struct stat& st) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = readlinkat(src_dir, src_name, target.data(), target.size());
  if (n < 0) return errno;
  target.resize(static_cast<size_t>(n));
  if (symlinkat(target.c_str(), dst_dir, dst_name) != 0) return errno;
  fchownat(dst_dir, dst_name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  copy_xattrs_at(src_dir, src_name, dst_dir, dst_name);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(dst_dir, dst_name, times, AT_SYMLINK_NOFOLLOW);
  return 0;
}

// A FIFO, socket or device node made anew (device nodes need root).
int copy_special(int src_dir, const char* src_name, int dst_dir, const char* dst_name,
                 const struct stat& st) {
  if (mknodat(dst_dir, dst_name, st.st_mode & (S_IFMT | 0700), st.st_rdev) != 0)
    return errno == EEXIST ? EEXIST : kSpecialNotCopied;
  fchownat(dst_dir, dst_name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
  fchmodat(dst_dir, dst_name, st.st_mode & 07777, 0);
  copy_xattrs_at(src_dir, src_name, dst_dir, dst_name);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(dst_dir, dst_name, times, AT_SYMLINK_NOFOLLOW);
  return 0;
}

// One directory being copied: its source, its copy and the source's listing.
struct CopyFrame {
  Fd src;
  Fd dst;
  struct stat st;
  std::unique_ptr<DirReader> reader;
};

// Opens the pair (source directory, new private copy) and pushes it.
int push_dir(std::vector<CopyFrame>& stack, int src_dir, const char* src_name, int dst_dir,
             const char* dst_name) {
  if (mkdirat(dst_dir, dst_name, 0700) != 0) return errno;
  CopyFrame f;
  f.src.reset(open_dir_at(src_dir, src_name, true));
  if (f.src) f.dst.reset(open_dir_at(dst_dir, dst_name, true));
  if (!f.src || !f.dst || fstat(f.src.get(), &f.st) != 0) return errno ? errno : EIO;
  f.reader = std::make_unique<DirReader>(f.src.get(), 8192);
  stack.push_back(std::move(f));
  return 0;
}

// Copies a directory tree with an explicit stack (no recursion, so depth costs no stack).
int copy_tree(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
  std::vector<CopyFrame> stack;
  if (int e = push_dir(stack, src_dir, src_name, dst_dir, dst_name)) return e;
  while (!stack.empty()) {
    CopyFrame& top = stack.back();
    DirEntry ent;
    if (!top.reader->next(ent)) {
      if (top.reader->error()) return top.reader->error();
      copy_attributes(top.src.get(), top.dst.get(), top.st);  // last: private while filling
      stack.pop_back();
      continue;
    }
    struct stat st;
    if (fstatat(top.src.get(), ent.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished while we listed
      return errno;
    }
    int e = 0;
    if (S_ISREG(st.st_mode)) {
      e = copy_regular(top.src.get(), ent.name, top.dst.get(), ent.name);
    } else if (S_ISLNK(st.st_mode)) {
      e = copy_symlink(top.src.get(), ent.name, top.dst.get(), ent.name, st);
    } else if (S_ISDIR(st.st_mode)) {
      int src = top.src.get(), dst = top.dst.get();
      e = push_dir(stack, src, ent.name, dst, ent.name);  // may move `top`
    } else {
      e = copy_special(top.src.get(), ent.name, top.dst.get(), ent.name, st);
    }
    if (e != 0 && e != ENOENT) return e;
  }
  return 0;
}

// Only the system can have placed a link in a directory that no app may write to (apps run with
// uids from 10000); such a link is taken, like Android's /data/user/0.
constexpr uid_t kFirstAppUid = 10000;
bool links_trusted_in(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0 || st.st_uid >= kFirstAppUid || (st.st_mode & S_IWOTH)) return false;
  return !(st.st_mode & S_IWGRP) || st.st_gid < kFirstAppUid;
}

// A folder made in `parent` with `mode`, or like `parent` itself for kModeOfAncestor.
bool make_dir_in(int parent, const char* name, mode_t mode) {
  if (mode != kModeOfAncestor) return mkdirat(parent, name, mode) == 0;
  struct stat st;
  if (fstat(parent, &st) != 0 || mkdirat(parent, name, 0700) != 0) return false;
  Fd made(open_dir_at(parent, name, true));
  if (!made) return true;
  if (fchown(made.get(), st.st_uid, st.st_gid) != 0) {
    // Not root: the folder stays the daemon's.
  }
  fchmod(made.get(), st.st_mode & 07777);
  return true;
}

}  // namespace

Fd open_dir_path(std::string_view device_path) {
  return Fd(open_dir_at(AT_FDCWD, paths::host(device_path).c_str(), false));
}

Fd make_dirs_open(std::string_view path, mode_t mode) {
  Fd cur;
  std::string_view rest = path;
  std::string_view view = paths::kRootView;
  if (rest.starts_with(view) && (rest.size() == view.size() || rest[view.size()] == '/')) {
    cur = open_dir_path(view);
    rest.remove_prefix(view.size());
  } else if (!rest.empty() && rest[0] == '/') {
    cur = open_dir_path("/");
  } else {
    cur.reset(open_dir_at(AT_FDCWD, ".", false));
  }
  bool whole = for_each_component(rest, [&](std::string_view part) {
    std::string comp(part);
    if (!cur || is_dot_name(comp) || comp.size() > NAME_MAX) return false;
    int fd = open_dir_at(cur.get(), comp.c_str(), true);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && links_trusted_in(cur.get()))
      fd = open_dir_at(cur.get(), comp.c_str(), false);
    if (fd < 0 && errno == ENOENT) {
      if (!make_dir_in(cur.get(), comp.c_str(), mode) && errno != EEXIST) return false;
      fd = open_dir_at(cur.get(), comp.c_str(), true);
    }
    cur.reset(fd);
    return true;
  });
  if (!whole) return Fd();
  return cur;
}

int copy_entry(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
  struct stat st;
  if (fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  int e;
  if (S_ISREG(st.st_mode)) {
    return copy_regular(src_dir, src_name, dst_dir, dst_name);  // cleans up after itself
  } else if (S_ISLNK(st.st_mode)) {
    return copy_symlink(src_dir, src_name, dst_dir, dst_name, st);
  } else if (S_ISDIR(st.st_mode)) {
    e = copy_tree(src_dir, src_name, dst_dir, dst_name);
  } else {
    return EINVAL;
  }
  if (e != 0 && e != EEXIST) remove_tree(dst_dir, dst_name);
  return e;
}

int rename_noreplace(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
  if (renameat2(src_dir, src_name, dst_dir, dst_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return errno;
  struct stat st;
  if (fstatat(dst_dir, dst_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(src_dir, src_name, dst_dir, dst_name) == 0 ? 0 : errno;
}

MoveResult move_entry(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
  int e = rename_noreplace(src_dir, src_name, dst_dir, dst_name);
  if (e == 0) return MoveResult::Moved;
  if (e == EEXIST) return MoveResult::Exists;
  if (e != EXDEV) return MoveResult::Failed;
  struct stat st;
  if (fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return MoveResult::Failed;
  e = copy_entry(src_dir, src_name, dst_dir, dst_name);
  if (e == EEXIST) return MoveResult::Exists;
  if (e != 0) return MoveResult::Failed;
  if (S_ISDIR(st.st_mode)) {
    // Part of the tree may be gone already: the complete copy must stay.
    return remove_tree(src_dir, src_name) ? MoveResult::Moved : MoveResult::SourceLeft;
  }
  if (unlinkat(src_dir, src_name, 0) == 0 || errno == ENOENT) return MoveResult::Moved;
  unlinkat(dst_dir, dst_name, 0);
  return MoveResult::Failed;
}

bool delete_entry(int dir, const char* name) { return remove_file(dir, name, DT_UNKNOWN); }

}  // namespace tidyd::recycle
