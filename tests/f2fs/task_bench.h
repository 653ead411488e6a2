// A simulated device with an F2FS node, the test's own tmpfs as /data and the kernel played by a
// thread: the stage of the cleaning task's runs (root only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "f2fs/f2fs_fixture.h"

namespace tidyd::test {

inline constexpr const char* kSimNode = "/sys/fs/f2fs/dm-5";

class TaskBench {
 public:
  explicit TaskBench(const std::vector<std::string>& options = {"--f2fs"}, KernelRate rate = KernelRate());
  ~TaskBench();
  bool ok() const { return data_->ok(); }

  SimDevice& dev() { return *dev_; }
  KernelPlayer& kernel() { return *player_; }
  std::string node() const { return dev_->host(kSimNode); }
  void set(const std::string& key, const std::string& value);
  void put(std::string_view device_path, std::string_view text) { write_file(dev_->host(device_path), text); }
  std::string main_log() const;
  // The device's live mount table.
  std::string mountinfo() const;
  std::string error_log() const;
  // Argument lists of the fake tool `tool` in the journal.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const;

 private:
  std::unique_ptr<SimDevice> dev_;
  std::unique_ptr<DataTmpfs> data_;
  std::unique_ptr<LiveMounts> mounts_;
  std::unique_ptr<KernelPlayer> player_;
};

}  // namespace tidyd::test
