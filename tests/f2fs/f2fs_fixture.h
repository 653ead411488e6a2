// Fixtures of the F2FS tests: a bare device root with hand-made sysfs nodes, a recording stand-in
// for the kernel calls, the test's own tmpfs as /data, and a thread that plays the kernel.
#pragma once

#include "support/own_mounts.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace tidyd::test {


// A device root with only what a test puts there (TIDYD_ROOT points at it meanwhile).
class BareRoot {
 public:
  BareRoot();
  ~BareRoot();
  std::string host(std::string_view device_path) const { return tmp_.path() + std::string(device_path); }
  // Writes a file, making its directories.
  void put(std::string_view device_path, std::string_view text) const;
  // A node directory under /sys/fs/f2fs/ (or another sysfs tree) with these files.
  void node(std::string_view dir, const std::map<std::string, std::string>& files) const;

 private:
  TempDir tmp_;
};

// Points the daemon's live mount table at the device's own (fixtures/mountinfo, which its fake
// mount edits) while it lives; a daemon started meanwhile inherits it.
class LiveMounts {
 public:
  explicit LiveMounts(const SimDevice& dev);
  ~LiveMounts();
};

// Stands in for the garbage-collection ioctls and tunable writes while it lives.
class RecordingKernel {
 public:
  struct Range {
    uint64_t start;
    uint64_t length;
    bool operator==(const Range&) const = default;
  };
  RecordingKernel();
  ~RecordingKernel();

  // Results of the next range calls (0 after the list runs out), and of plain rounds.
  void script_ranges(std::vector<int> errnos);
  void script_rounds(std::vector<int> errnos);
  // A tunable that refuses a value with EINVAL (the file keeps its text).
  void refuse(const std::string& name, const std::string& value);
  // FITRIM answers `err` (0: it works) instead of the real call.
  void script_trim(int err);
  int trims() const;
  // The next `times` writes to `name` fail with EAGAIN (the kernel busy with it).
  void busy(const std::string& name, int times);

  std::vector<Range> take_ranges();
  int rounds() const;
  // Every write attempt in order: tunable name (last path component) and value.
  std::vector<std::pair<std::string, std::string>> writes() const;

 private:
  static RecordingKernel* self_;
  static int gc_range(int fd, uint64_t start, uint64_t length);
  static int gc(int fd);
  static int write_value(int dir_fd, const char* name, std::string_view value);
  static int fitrim(int data_fd);

  mutable std::mutex mu_;
  std::vector<int> range_results_, round_results_;
  std::vector<Range> ranges_;
  int rounds_ = 0;
  std::vector<std::pair<std::string, std::string>> refused_;
  std::map<std::string, int> busy_;
  std::optional<int> trim_result_;
  int trims_ = 0;
  std::vector<std::pair<std::string, std::string>> writes_;
};

// The test's own tmpfs as DIR/data, the device laid out again into it (only in the process's own
// mount namespace: check first).
class DataTmpfs {
 public:
  DataTmpfs(const SimDevice& dev, const std::vector<std::string>& options);
  ~DataTmpfs();
  bool ok() const { return ok_; }

 private:
  std::string target_;
  bool ok_ = false;
};

// Plays the kernel on a node: while "gc_urgent" holds "1" each tick lowers the counts and raises
// the foreground moved-block counter; stalled, it leaves both alone.
struct KernelRate {
  uint64_t blocks = 64;    // per tick
  uint64_t segments = 8;
  uint64_t moved = 100;
};

class KernelPlayer {
 public:
  explicit KernelPlayer(std::string node_host_dir, KernelRate rate = KernelRate());
  ~KernelPlayer();
  void stall(bool on) { stalled_.store(on); }
  // Called at the start of each urgent tick, before the counts move, with the number of the tick
  // since a hook was set (on the player's thread).
  void on_urgent_tick(std::function<void(int)> fn);
  int urgent_ticks() const { return urgent_ticks_.load(); }

 private:
  void run();
  std::string dir_;
  KernelRate rate_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> urgent_ticks_{0};
  std::mutex mu_;
  std::function<void(int)> hook_;
  std::thread thread_;
};

// What a kernel that shows the collection modes by name holds after `value` was written to
// `tunable` ("1" to gc_urgent: "GC_URGENT_HIGH\n"); nothing when it is no mode file or the value
// is no number the kernel takes (a name written back is refused).
std::optional<std::string> mode_shown(const std::string& tunable, std::string_view value);

// The text of every tunable file of a node, by name.
std::map<std::string, std::string> tunable_texts(const std::string& node_host_dir);
// Overwrites a file in place (open handles see the new text).
void overwrite(const std::string& host_path, std::string_view text);

}  // namespace tidyd::test
