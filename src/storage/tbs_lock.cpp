#include "storage/tbs_lock.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "notify/package_index.h"
#include "storage/remove.h"

namespace tidyd {
namespace {

constexpr size_t kListBuffer = 1 << 20;
constexpr int kMaxShares = 32;

std::mutex g_tbs_guard;  // one TBS operation at a time, never waited for

bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// What went wrong in a walk of the user-data root; each has its reply in the listing.
enum Failure { kNoFailure = 0, kListRead, kUserDirectory, kPackage, kTbsDirectory, kLockStatus };

bool has_marker(int fd) {
  char v[2];
  return fgetxattr(fd, paths::kTbsMarkerXattr.data(), v, sizeof v) == 1 && v[0] == 1;
}

bool get_flags(int fd, int& flags) { return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0; }

bool set_immutable(int fd, bool on) {
  int flags;
  if (!get_flags(fd, flags)) return false;
  int want = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return want == flags || ioctl(fd, FS_IOC_SETFLAGS, &want) == 0;
}

bool is_immutable(int fd) {
  int flags;
  return get_flags(fd, flags) && (flags & FS_IMMUTABLE_FL);
}

bool is_empty(int fd) {
  DirReader reader(fd, 1024);
  reader.rewind();
  DirEntry e;
  return !reader.next(e) && reader.error() == 0;
}

bool remove_content(int fd) {
  DirReader reader(fd, kListBuffer);
  reader.rewind();
  bool ok = true;
  for (DirEntry e; reader.next(e);) ok = remove_file(fd, e.name, e.type) && ok;
  return ok && reader.error() == 0;
}

bool lock_dir(int fd) {
  if (is_immutable(fd)) return has_marker(fd) && is_empty(fd);
  bool ok = fsetxattr(fd, paths::kTbsMarkerXattr.data(), "\1", 1, 0) == 0 && remove_content(fd) &&
            is_empty(fd) && set_immutable(fd, true);
  if (ok && !is_empty(fd)) {  // written to between the check and the flag
    set_immutable(fd, false);
    ok = false;
  }
  if (!ok && !is_immutable(fd)) fremovexattr(fd, paths::kTbsMarkerXattr.data());
  return ok;
}

bool unlock_dir(int fd) {
  if (!has_marker(fd)) return true;  // not locked by us: never touched
  if (!set_immutable(fd, false)) return false;
  fremovexattr(fd, paths::kTbsMarkerXattr.data());
  return !has_marker(fd);
}

// The user directories of the root. A user directory may be a link (user 0 is /data/data on
// Android); below it no link is followed, since apps own their data directories.
template <class Fn>
Failure for_each_user(int root, Fn&& fn) {
  DirReader users(root, kListBuffer);
  for (DirEntry u; users.next(u);) {
    Fd user(open_dir_at(root, u.name, false));
    if (!user) {
      if (vanished(errno)) continue;
      return kUserDirectory;
    }
    if (Failure f = fn(user.get())) return f;
  }
  return users.error() ? kListRead : kNoFailure;
}

// The TBS directories of one package directory, opened.
Failure open_tbs_dirs(int pkg, std::vector<Fd>& out) {
  DirReader reader(pkg, kListBuffer);
  for (DirEntry e; reader.next(e);) {
    if (std::string_view(e.name, e.length).rfind(paths::kTbsPrefix, 0) != 0) continue;
    Fd d(open_dir_at(pkg, e.name, true));
    if (d)
      out.push_back(std::move(d));
    else if (!vanished(errno))
      return kTbsDirectory;
  }
  return reader.error() ? kListRead : kNoFailure;
}

bool run_on_dirs(std::vector<Fd>& dirs, bool lock) {
  std::atomic<bool> all{true};
  std::atomic<size_t> next{0};
  auto work = [&](int) {
    for (size_t k; (k = next.fetch_add(1)) < dirs.size();)
      if (!(lock ? lock_dir(dirs[k].get()) : unlock_dir(dirs[k].get()))) all.store(false);
  };
  if (dirs.size() >= 2 && parallel_pool_free())
    parallel_for(std::min<int>(static_cast<int>(dirs.size()), kMaxShares), work);
  else
    work(0);
  return all.load();
}

}  // namespace

std::string tbs_lock(std::string_view user_root, std::string_view package, bool lock) {
  if (!PackageIndex::is_valid_name(package, true)) return "INVALID_PACKAGE\n";
  std::unique_lock<std::mutex> guard(g_tbs_guard, std::try_to_lock);
  if (!guard) return "BUSY\n";
  Fd root(open_dir_at(AT_FDCWD, paths::host(user_root).c_str(), true));
  if (!root) return "FAIL USER_ROOT\n";
  const std::string name(package);
  std::vector<Fd> dirs;
  for_each_user(root.get(), [&](int user) {
    Fd pkg(open_dir_at(user, name.c_str(), true));
    if (pkg) open_tbs_dirs(pkg.get(), dirs);
    return kNoFailure;  // what cannot be opened cannot be locked either: the rest still is
  });
  if (dirs.empty()) return lock ? "FAIL NO_TBS_DIRECTORY\n" : "OK\n";
  if (run_on_dirs(dirs, lock)) return "OK\n";
  return lock ? "FAIL LOCK_PARTIAL\n" : "FAIL UNLOCK_PARTIAL\n";
}

namespace {

struct PackageState {
  std::string name;
  bool locked = false;
};

// Whether one package directory has TBS directories and whether one of them is locked.
Failure package_state(int pkg, bool& has_tbs, bool& locked) {
  std::vector<Fd> dirs;
  if (Failure f = open_tbs_dirs(pkg, dirs)) return f;
  for (const Fd& d : dirs) {
    has_tbs = true;
    if (!has_marker(d.get())) continue;
    int flags;
    if (!get_flags(d.get(), flags)) return kLockStatus;
    if (flags & FS_IMMUTABLE_FL) locked = true;
  }
  return kNoFailure;
}

std::string status_failure(Failure f) {
  switch (f) {
    case kListRead: return "FAIL LIST_READ\n";
    case kUserDirectory: return "FAIL USER_DIRECTORY\n";
    case kPackage: return "FAIL PACKAGE\n";
    case kTbsDirectory: return "FAIL TBS_DIRECTORY\n";
    default: return "FAIL LOCK_STATUS\n";
  }
}

}  // namespace

std::string tbs_status(std::string_view user_root) {
  std::unique_lock<std::mutex> guard(g_tbs_guard, std::try_to_lock);
  if (!guard) return "BUSY\n";
  Fd root(open_dir_at(AT_FDCWD, paths::host(user_root).c_str(), true));
  if (!root) return "FAIL USER_ROOT\n";
  std::vector<PackageState> found;
  Failure failure = for_each_user(root.get(), [&](int user) {
    DirReader pkgs(user, kListBuffer);
    for (DirEntry e; pkgs.next(e);) {
      std::string_view name(e.name, e.length);
      if (!PackageIndex::is_valid_name(name, true)) continue;
      Fd pkg(open_dir_at(user, e.name, true));
      if (!pkg) {
        if (vanished(errno)) continue;
        return kPackage;
      }
      bool has_tbs = false, locked = false;
      if (Failure f = package_state(pkg.get(), has_tbs, locked)) return f;
      if (!has_tbs) continue;
      auto it = std::find_if(found.begin(), found.end(), [&](const PackageState& p) { return p.name == name; });
      if (it == found.end())
        found.push_back({std::string(name), locked});
      else
        it->locked = it->locked || locked;
    }
    return pkgs.error() ? kListRead : kNoFailure;
  });
  if (failure) return status_failure(failure);
  std::string out = "OK\n";
  for (const PackageState& p : found) out.append(p.name).append(p.locked ? "\t1\n" : "\t0\n");
  return out;
}

std::string app_kernel_set_reply(std::string_view argument) {
  std::string_view arg = trim(argument);
  size_t gap = arg.find_first_of(" \t");
  if (gap == std::string_view::npos) return "INVALID_ARGUMENT\n";
  std::string_view package = arg.substr(0, gap), mode = trim(arg.substr(gap));
  if (mode != "0" && mode != "1") return "INVALID_ARGUMENT\n";
  return tbs_lock(paths::kUserDataRoot, package, mode == "1");
}

std::string app_kernel_list_reply() { return tbs_status(paths::kUserDataRoot); }

}  // namespace tidyd
