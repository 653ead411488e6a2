// A device root of the test's own for the cleaning tests: TIDYD_ROOT points at a TempDir, and
// trees are laid out from short specs.
#pragma once

#include <unistd.h>

#include "notify/notifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd::test {

class CleanRoot {
 public:
  CleanRoot() {
    setenv("TIDYD_ROOT", tmp_.path().c_str(), 1);
    paths::reload_from_env();
    make_dirs(tmp_.path() + "/data/media/0/Android/data");
    make_dirs(tmp_.path() + "/data/adb/tidyd");
    make_dirs(tmp_.path() + "/storage/emulated");
    symlink((tmp_.path() + "/data/media/0").c_str(), (tmp_.path() + "/storage/emulated/0").c_str());
    symlink((tmp_.path() + "/data/media/0").c_str(), (tmp_.path() + "/sdcard").c_str());
  }
  ~CleanRoot() {
    // Result notifications go out on their own threads and use the device's paths.
    for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i) usleep(10000);
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }
  const std::string& dir() const { return tmp_.path(); }
  std::string host(const std::string& device) const { return dir() + device; }

  // Specs: "path" or "path/" (a directory), "path -> target" (a symbolic link, target as given).
  // Paths are device paths; a leading "~" stands for the primary storage /data/media/0.
  void lay_out(const std::vector<std::string>& specs) const {
    for (std::string s : specs) {
      if (s.rfind("~", 0) == 0) s = "/data/media/0" + s.substr(1);
      size_t arrow = s.find(" -> ");
      if (arrow != std::string::npos) {
        std::string link = host(s.substr(0, arrow));
        make_dirs(std::filesystem::path(link).parent_path());
        symlink(s.substr(arrow + 4).c_str(), link.c_str());
      } else if (s.back() == '/') {
        make_dirs(host(s));
      } else {
        make_dirs(std::filesystem::path(host(s)).parent_path());
        write_file(host(s), "x");
      }
    }
  }

  // Every entry below `device_dir`, as device paths, links not followed.
  std::set<std::string> entries(const std::string& device_dir = "/data/media/0") const {
    std::set<std::string> out;
    std::error_code ec;
    std::string base = host(device_dir);
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      out.insert(device_dir + it->path().string().substr(base.size()));
    }
    return out;
  }

  bool has(std::string device) const {
    if (device.rfind("~", 0) == 0) device = "/data/media/0" + device.substr(1);
    return exists(host(device));
  }

 private:
  TempDir tmp_;
};

}  // namespace tidyd::test
