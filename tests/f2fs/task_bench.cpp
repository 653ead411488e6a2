/*
 * Sets up and takes down the stage for runs of the task, and reads back what they left in the
 * mount table, logs and tool journal. The device comes first because the tmpfs, the mount table
 * and the player's node all hang on it. The log, the found F2FS device and the cancel flag outlive
 * a bench, so they are reset at both ends.
 */
#include "f2fs/task_bench.h"

#include <chrono>
#include <thread>

#include "notify/notifier.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "f2fs/f2fs_device.h"

namespace tidyd::test {

TaskBench::TaskBench(const std::vector<std::string>& options, KernelRate rate) {
  dev_ = std::make_unique<SimDevice>(options);
  data_ = std::make_unique<DataTmpfs>(*dev_, options);
  mounts_ = std::make_unique<LiveMounts>(*dev_);
  player_ = std::make_unique<KernelPlayer>(node(), rate);
  log_reset_for_test();
  f2fs_device().clear();
  g_cancel.store(false);
}

TaskBench::~TaskBench() {
  // Notifications of the runs still going out use the device's paths.
  for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The player works on the node's files, so it goes before the mounts and the device.
  player_.reset();
  g_cancel.store(false);
  f2fs_device().clear();
  log_reset_for_test();
  mounts_.reset();
  data_.reset();
}

void TaskBench::set(const std::string& key, const std::string& value) {
  config_set(paths::kMainSettings, key, value);
}

std::string TaskBench::mountinfo() const { return read_file(dev_->host("/fixtures/mountinfo")); }

std::string TaskBench::main_log() const { return read_file(dev_->host(paths::kMainLog)); }
std::string TaskBench::error_log() const { return read_file(dev_->host(paths::kCrashLog)); }

// The tool's own name is dropped: a journal entry {"sm", "fstrim"} comes back for "sm" as
// {"fstrim"}.
std::vector<std::vector<std::string>> TaskBench::calls(const std::string& tool) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : dev_->journal_calls())
    if (!c.empty() && c[0] == tool) out.emplace_back(c.begin() + 1, c.end());
  return out;
}

}  // namespace tidyd::test
