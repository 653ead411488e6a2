/*
 * Builds the device the F2FS tests run against and plays the kernel's part on it. Environment
 * variables steer the code under test to a prepared root or mount table, and kernel calls pass
 * through a table of functions that record each call, then answer from a script or go on to the
 * real kernel. A separate thread edits the node's plain files so that counts fall and modes read
 * back by name, as they would on a device. Both sides translate modes with the same function, so
 * numbers written by a test or a daemon end up as the same text.
 */
#include "f2fs/f2fs_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/paths.h"
#include "f2fs/f2fs_kernel.h"
#include "f2fs/f2fs_tunables.h"

namespace tidyd::test {

BareRoot::BareRoot() {
  setenv("TIDYD_ROOT", tmp_.path().c_str(), 1);
  // The paths are read from the environment on reload, so the variable has to be set first.
  paths::reload_from_env();
}

BareRoot::~BareRoot() {
  // The temporary directory is a member and outlives this body, so it still exists while the paths
  // move off it.
  unsetenv("TIDYD_ROOT");
  paths::reload_from_env();
}

void BareRoot::put(std::string_view device_path, std::string_view text) const {
  std::string p = host(device_path);
  make_dirs(p.substr(0, p.rfind('/')));
  write_file(p, text);
}

void BareRoot::node(std::string_view dir, const std::map<std::string, std::string>& files) const {
  // Made here as well as in put(), so that a node with no files still exists as a directory.
  make_dirs(host(dir));
  for (const auto& [name, text] : files) put(std::string(dir) + "/" + name, text);
}

LiveMounts::LiveMounts(const SimDevice& dev) {
  setenv(std::string(paths::kMountInfoEnv).c_str(), dev.host("/fixtures/mountinfo").c_str(), 1);
}

LiveMounts::~LiveMounts() { unsetenv(std::string(paths::kMountInfoEnv).c_str()); }

RecordingKernel* RecordingKernel::self_ = nullptr;

RecordingKernel::RecordingKernel() {
  // The table holds static functions that carry no object, so they reach the recorder through this
  // pointer. It is set before the table is installed and cleared after it is removed. Only one
  // recorder can be live at a time.
  self_ = this;
  static const F2fsKernelOps ops{gc_range, gc, write_value, fitrim};
  f2fs_set_kernel_for_test(&ops);
}

RecordingKernel::~RecordingKernel() {
  f2fs_set_kernel_for_test(nullptr);
  self_ = nullptr;
}

void RecordingKernel::script_ranges(std::vector<int> errnos) {
  std::lock_guard lk(mu_);
  range_results_ = std::move(errnos);
  // Reversed because pop() takes from the back: {0, EBUSY} is stored as {EBUSY, 0} and handed out
  // as 0, then EBUSY.
  std::reverse(range_results_.begin(), range_results_.end());
}

void RecordingKernel::script_rounds(std::vector<int> errnos) {
  std::lock_guard lk(mu_);
  round_results_ = std::move(errnos);
  std::reverse(round_results_.begin(), round_results_.end());
}

void RecordingKernel::refuse(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  refused_.emplace_back(name, value);
}

void RecordingKernel::script_trim(int err) {
  std::lock_guard lk(mu_);
  trim_result_ = err;
}

int RecordingKernel::trims() const {
  std::lock_guard lk(mu_);
  return trims_;
}

int RecordingKernel::fitrim(int data_fd) {
  {
    std::lock_guard lk(self_->mu_);
    ++self_->trims_;
    // Unlike the scripted lists this answer is not used up. A scripted 0 also counts as an answer
    // and skips the real call.
    if (self_->trim_result_) return *self_->trim_result_;
  }
  return f2fs_real_kernel().fitrim(data_fd);
}

void RecordingKernel::busy(const std::string& name, int times) {
  std::lock_guard lk(mu_);
  busy_[name] = times;
}

std::vector<RecordingKernel::Range> RecordingKernel::take_ranges() {
  std::lock_guard lk(mu_);
  // Empties the list, so each call returns only the ranges since the one before.
  return std::exchange(ranges_, {});
}

int RecordingKernel::rounds() const {
  std::lock_guard lk(mu_);
  return rounds_;
}

std::vector<std::pair<std::string, std::string>> RecordingKernel::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

namespace {
int pop(std::vector<int>& v) {
  if (v.empty()) return 0;
  int r = v.back();
  v.pop_back();
  return r;
}
}  // namespace

int RecordingKernel::gc_range(int, uint64_t start, uint64_t length) {
  std::lock_guard lk(self_->mu_);
  self_->ranges_.push_back({start, length});
  return pop(self_->range_results_);
}

int RecordingKernel::gc(int) {
  std::lock_guard lk(self_->mu_);
  ++self_->rounds_;
  return pop(self_->round_results_);
}

int RecordingKernel::write_value(int dir_fd, const char* name, std::string_view value) {
  std::string n = name;
  n = n.substr(n.rfind('/') + 1);
  {
    std::lock_guard lk(self_->mu_);
    // Recorded before any refusal, so failed attempts show up in writes() too. A refused value
    // returns before the busy count is touched.
    self_->writes_.emplace_back(n, std::string(value));
    for (const auto& r : self_->refused_)
      if (r.first == n && r.second == value) return EINVAL;
    if (int& b = self_->busy_[n]; b > 0) {
      --b;
      return EAGAIN;
    }
  }
  // A kernel that shows the modes by name takes numbers only, and shows names again.
  const std::string path = dir_fd == AT_FDCWD ? std::string(name) : "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  // Text starting with "GC_" marks a node that shows names; one holding plain numbers gets the
  // value unchanged below. A name written back has no translation and fails with EINVAL.
  if ((n == "gc_urgent" || n == "gc_segment_mode") && read_file(path).starts_with("GC_")) {
    std::optional<std::string> shown = mode_shown(n, value);
    if (!shown) return EINVAL;
    return f2fs_real_kernel().write_value(dir_fd, name, *shown);
  }
  return f2fs_real_kernel().write_value(dir_fd, name, value);
}

DataTmpfs::DataTmpfs(const SimDevice& dev, const std::vector<std::string>& options) : target_(dev.host("/data")) {
  // The namespace check comes first, so without one of its own the process mounts nothing.
  ok_ = own_mount_namespace() &&
        mount("tmpfs", target_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0755") == 0;
  if (!ok_) return;
  // The fresh tmpfs hides what lay in the directory, so the device is laid out again on top of it.
  std::string cmd = source_dir() + "/tools/simdevice/simdevice '" + dev.dir() + "'";
  for (const auto& o : options) cmd += " " + o;
  if (sh(cmd + " >/dev/null") != 0) throw std::runtime_error("simdevice failed over the tmpfs");
}

DataTmpfs::~DataTmpfs() {
  // A lazy unmount succeeds even while files on the tmpfs are still open.
  if (ok_) umount2(target_.c_str(), MNT_DETACH);
}

// The thread starts in the initializer list; it is the last member declared, so everything run()
// uses is already built.
KernelPlayer::KernelPlayer(std::string node_host_dir, KernelRate rate)
    : dir_(std::move(node_host_dir)), rate_(rate), thread_([this] { run(); }) {}

KernelPlayer::~KernelPlayer() {
  quit_.store(true);
  thread_.join();
}

void KernelPlayer::on_urgent_tick(std::function<void(int)> fn) {
  std::lock_guard lk(mu_);
  // Setting a hook restarts the count at 1, while removing one keeps the total readable. The hook
  // runs with this mutex held, so it must not call back in here.
  if (fn) urgent_ticks_.store(0);
  hook_ = std::move(fn);
}

namespace {
uint64_t number(const std::string& path) { return std::strtoull(read_file(path).c_str(), nullptr, 10); }
// Stops at 0 instead of wrapping round: 30 lowered by 64 gives 0.
uint64_t lower(uint64_t v, uint64_t by) { return v > by ? v - by : 0; }
}  // namespace

void KernelPlayer::run() {
  const struct timespec tick {0, 1000000};
  while (!quit_.load()) {
    nanosleep(&tick, nullptr);
    // A daemon of its own writes plain files: show the modes by name as the kernel does.
    for (const char* mode : {"gc_urgent", "gc_segment_mode"}) {
      const std::string p = dir_ + "/" + mode;
      // Text that is already a name yields nothing, so a mode is rewritten once and not on every
      // tick.
      if (std::optional<std::string> shown = mode_shown(mode, read_file(p))) overwrite(p, *shown);
    }
    const std::string urgent = read_file(dir_ + "/gc_urgent");
    if (urgent != "GC_URGENT_HIGH\n") continue;
    const int n = urgent_ticks_.fetch_add(1) + 1;
    {
      std::lock_guard lk(mu_);
      if (hook_) hook_(n);
    }
    // Stalled ticks are still counted and still reach the hook; only the counts stand still.
    // Otherwise the default rate takes 4096 blocks to 4032 and 512 segments to 504 in one tick.
    if (stalled_.load()) continue;
    overwrite(dir_ + "/unusable", std::to_string(lower(number(dir_ + "/unusable"), rate_.blocks)) + "\n");
    overwrite(dir_ + "/dirty_segments", std::to_string(lower(number(dir_ + "/dirty_segments"), rate_.segments)) + "\n");
    const std::string moved = dir_ + "/moved_blocks_foreground";
    overwrite(moved, std::to_string(number(moved) + rate_.moved) + "\n");
  }
}

std::optional<std::string> mode_shown(const std::string& tunable, std::string_view value) {
  static const char* const urgent[] = {"GC_NORMAL", "GC_URGENT_HIGH", "GC_URGENT_LOW", "GC_URGENT_MID"};
  static const char* const segment[] = {"GC_NORMAL",      "GC_IDLE_CB",    "GC_IDLE_GREEDY", "GC_IDLE_AT",
                                        "GC_URGENT_HIGH", "GC_URGENT_LOW", "GC_URGENT_MID"};
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  // Only a single digit passes once trailing newlines and spaces are gone. "1\n" becomes
  // GC_URGENT_HIGH for gc_urgent but GC_IDLE_CB for gc_segment_mode, and "4" is valid only for the
  // latter.
  if (value.size() != 1 || value[0] < '0' || value[0] > '9') return std::nullopt;
  const size_t i = static_cast<size_t>(value[0] - '0');
  if (tunable == "gc_urgent" && i < std::size(urgent)) return std::string(urgent[i]) + "\n";
  if (tunable == "gc_segment_mode" && i < std::size(segment)) return std::string(segment[i]) + "\n";
  return std::nullopt;
}

std::map<std::string, std::string> tunable_texts(const std::string& node_host_dir) {
  std::map<std::string, std::string> out;
  for (std::string_view n : kTunableNames) {
    std::string p = node_host_dir + "/" + std::string(n);
    // Absent files are left out, so comparing two of these maps also shows a file that came or
    // went.
    if (exists(p)) out[std::string(n)] = read_file(p);
  }
  return out;
}

void overwrite(const std::string& host_path, std::string_view text) {
  // Without O_CREAT a missing file stays missing, so the player thread cannot bring back a node
  // that a test removed.
  int fd = open(host_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

}  // namespace tidyd::test
