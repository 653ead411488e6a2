#include "compile/compile_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>

#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr int kGiveUpPollMs = 100;
constexpr std::string_view kShielded = "-1000";

std::mutex g_oom_path_mu;
std::string g_oom_path{paths::kSelfOomScoreAdj};

std::string oom_path() {
  std::lock_guard lock(g_oom_path_mu);
  return g_oom_path;
}

bool write_score(const std::string& path, std::string_view value) {
  Fd fd(open(paths::host(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  return fd && write_all(fd.get(), value);
}

bool take_lock(int fd, const std::atomic<bool>* give_up) {
  if (!give_up) {
    while (flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  while (!give_up->load()) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    poll(nullptr, 0, kGiveUpPollMs);
  }
  return false;
}

}  // namespace

CompileGuard::CompileGuard(const std::atomic<bool>* give_up) {
  lock_ = Fd(open(paths::host(paths::kCompileLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // Without a lock file the run still goes on (as on a read-only data directory); only the
  // exclusion between runs is lost.
  held_ = !lock_ || take_lock(lock_.get(), give_up);
  if (!held_) return;
  std::string before;
  const std::string path = oom_path();
  // Only a score that could be read is replaced: it must be restorable.
  if (read_file_capped(path, before, 64) == 0 && !trim(before).empty() && write_score(path, kShielded)) {
    oom_saved_ = true;
    oom_before_ = std::string(trim(before));
  }
}

CompileGuard::~CompileGuard() {
  if (oom_saved_) write_score(oom_path(), oom_before_);
  if (lock_ && held_) flock(lock_.get(), LOCK_UN);
}

void compile_guard_set_oom_path_for_test(std::string device_path) {
  std::lock_guard lock(g_oom_path_mu);
  g_oom_path = device_path.empty() ? std::string(paths::kSelfOomScoreAdj) : std::move(device_path);
}

}  // namespace tidyd
