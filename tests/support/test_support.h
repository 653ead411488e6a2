// Shared test helpers: temporary directories, simulated devices, small file utilities.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidyd::test {

// A fresh directory under /tmp, removed with everything below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// A simulated device laid out by tools/simdevice in a temporary directory. Points the daemon's
// path mapping at it (TIDYD_ROOT) for the life of the object.
class SimDevice {
 public:
  explicit SimDevice(const std::vector<std::string>& options = {});
  ~SimDevice();
  const std::string& dir() const { return tmp_.path(); }
  std::string host(std::string_view device_path) const { return dir() + std::string(device_path); }
  // Lines of the fake tools' journal.
  std::vector<std::string> journal() const;
  // The journal's calls: the tool name, then its arguments (fields unescaped).
  std::vector<std::vector<std::string>> journal_calls() const;

 private:
  TempDir tmp_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view text);
bool exists(const std::string& path);
void make_dirs(const std::string& path);
// Polls `done` every 5 ms until it holds or `ms` pass; its last answer.
bool eventually(const std::function<bool()>& done, int ms = 20000);
// Runs a shell command line, returns its exit status (for fixtures only).
int sh(const std::string& command);
std::string source_dir();
std::string binary_dir();
bool is_root();
// One journal line split at tabs, with the escapes \\ \t \n \r undone.
std::vector<std::string> split_journal_line(std::string_view line);

}  // namespace tidyd::test
