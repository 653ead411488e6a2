#include "storage/guilei_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/fd.h"
#include "core/fileio.h"

namespace tidyd {
namespace {

std::atomic<bool> g_copy_always{false};
std::atomic<long long> g_copy_fault{-1};
std::atomic<unsigned> g_temp_counter{0};
constexpr unsigned kMaxSuffix = 1000000;

bool copy_bytes(int in, int out, off_t size) {
  long long fault = g_copy_fault.load();
  char buf[65536];
  off_t done = 0;
  while (done < size) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the source shrank or cannot be read
    if (fault >= 0 && done + n > fault) {
      errno = ENOSPC;
      return false;
    }
    if (!write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return false;
    done += n;
  }
  return true;
}

// A hidden temporary name in the target folder, unique within the process and the moment.
std::string temp_name() {
  return ".tidyd-move-" + std::to_string(getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1)) +
         "-" + std::to_string(mono_ns());
}

// Copy, fsync, link under a free name, then remove the source.
bool copy_across(int src_dir, const char* name, int dst_dir, std::string& final_name) {
  Fd in(openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string tmp = temp_name();
  Fd out(openat(dst_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  timespec times[2] = {st.st_atim, st.st_mtim};
  bool ok = copy_bytes(in.get(), out.get(), st.st_size) && fchmod(out.get(), st.st_mode & 07777) == 0 &&
            futimens(out.get(), times) == 0 && fsync(out.get()) == 0;
  out.reset();
  bool linked = false;
  for (unsigned n = 0; ok && !linked && n < kMaxSuffix; ++n) {
    final_name = collision_name(name, n);
    if (linkat(dst_dir, tmp.c_str(), dst_dir, final_name.c_str(), 0) == 0) linked = true;
    else if (errno != EEXIST) ok = false;
  }
  unlinkat(dst_dir, tmp.c_str(), 0);
  if (!linked) return false;
  fsync(dst_dir);
  if (unlinkat(src_dir, name, 0) == 0) return true;
  // The source could not go: take the copy back rather than keep the file twice.
  unlinkat(dst_dir, final_name.c_str(), 0);
  return false;
}

}  // namespace

std::string collision_name(std::string_view name, unsigned n) {
  std::string out(name);
  if (n == 0) return out;
  size_t dot = name.rfind('.');
  std::string suffix = "_" + std::to_string(n);
  if (dot == std::string_view::npos) out += suffix;
  else out.insert(dot, suffix);
  return out;
}

bool move_into(int src_dir, const char* name, int dst_dir, std::string& final_name) {
  if (g_copy_always.load()) return copy_across(src_dir, name, dst_dir, final_name);
  for (unsigned n = 0; n < kMaxSuffix; ++n) {
    final_name = collision_name(name, n);
    if (renameat2(src_dir, name, dst_dir, final_name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) continue;
    if (errno == EXDEV) return copy_across(src_dir, name, dst_dir, final_name);
    if (errno != EINVAL && errno != ENOSYS) return false;
    // No RENAME_NOREPLACE on this file system: a hard link refuses a taken name just as well.
    if (linkat(src_dir, name, dst_dir, final_name.c_str(), 0) == 0) {
      if (unlinkat(src_dir, name, 0) == 0) return true;
      unlinkat(dst_dir, final_name.c_str(), 0);
      return false;
    }
    if (errno == EXDEV) return copy_across(src_dir, name, dst_dir, final_name);
    if (errno != EEXIST) return false;
  }
  return false;
}

void set_move_copy_always_for_test(bool on) { g_copy_always.store(on); }
void set_move_copy_fault_for_test(long long after_bytes) { g_copy_fault.store(after_bytes); }

}  // namespace tidyd
