// A fresh simulated root for the core tests: TIDYD_ROOT points at a temporary directory holding
// the daemon's data directory and the module directory. Restores the environment afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "core/log.h"
#include "core/paths.h"
#include "core/stats.h"
#include "support/test_support.h"

namespace tidyd::test {

class DataRoot {
 public:
  DataRoot() {
    if (const char* old = getenv("TIDYD_ROOT")) saved_ = old;
    setenv("TIDYD_ROOT", tmp_.path().c_str(), 1);
    paths::reload_from_env();
    make_dirs(host(paths::kDataDir));
    make_dirs(tmp_.path() + "/data/adb/modules/tidyd");
    log_reset_for_test();
    stats_set_reset_threshold(0);
  }
  ~DataRoot() {
    log_reset_for_test();
    stats_set_reset_threshold(0);
    if (saved_) {
      setenv("TIDYD_ROOT", saved_->c_str(), 1);
    } else {
      unsetenv("TIDYD_ROOT");
    }
    paths::reload_from_env();
  }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  const std::string& dir() const { return tmp_.path(); }
  std::string host(std::string_view device_path) const { return tmp_.path() + std::string(device_path); }
  std::string read(std::string_view device_path) const { return read_file(host(device_path)); }
  void write(std::string_view device_path, std::string_view text) const { write_file(host(device_path), text); }
  bool has(std::string_view device_path) const { return exists(host(device_path)); }

 private:
  TempDir tmp_;
  std::optional<std::string> saved_;
};

}  // namespace tidyd::test
