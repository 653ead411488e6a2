#include "support/test_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/paths.h"

namespace tidyd::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tidyd-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  // mkdtemp creates the directory with mode 0700; this lets other users enter and read it.
  chmod(path_.c_str(), 0755);
}

namespace {

// Clears the immutable and append-only flags below `dir` (links not followed): what a test may
// have set that stops removal. Mounts are the test's to undo.
void clear_removal_flags(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> paths{dir};
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink()) paths.push_back(it->path().string());
  for (const std::string& p : paths) {
    int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
      flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
  }
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  if (std::filesystem::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  clear_removal_flags(path_);
  std::filesystem::remove_all(path_, ec);
}

SimDevice::SimDevice(const std::vector<std::string>& options) {
  // Every later run of the simulated device (fixtures run it again) reads this build's paths.
  setenv("TIDYD_BINARY_DIR", binary_dir().c_str(), 0);
  std::string cmd = source_dir() + "/tools/simdevice/simdevice '" + dir() + "'";
  for (const auto& o : options) cmd += " " + o;
  cmd += " >/dev/null";
  if (sh(cmd) != 0) throw std::runtime_error("simdevice failed: " + cmd);
  setenv("TIDYD_ROOT", dir().c_str(), 1);
  paths::reload_from_env();
}

SimDevice::~SimDevice() {
  unsetenv("TIDYD_ROOT");
  paths::reload_from_env();
  // The device's own binds (made only in a test's private mount namespace), deepest first.
  std::istringstream info(read_file("/proc/self/mountinfo"));
  std::vector<std::string> below;
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string f, point;
    for (int i = 0; i < 5 && fields >> f; ++i) point = f;
    if (point.rfind(dir() + "/", 0) == 0) below.push_back(point);
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

std::vector<std::string> SimDevice::journal() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir() + "/journal"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::vector<std::string>> SimDevice::journal_calls() const {
  std::vector<std::vector<std::string>> calls;
  for (const auto& l : journal()) calls.push_back(split_journal_line(l));
  return calls;
}

// Starts with one empty field, so an empty line yields one empty string. An escaped tab stays
// inside its field while a raw tab begins the next; a lone backslash at the end is kept.
std::vector<std::string> split_journal_line(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A file that cannot be opened reads as an empty string, which makes a missing journal an empty
// list.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

int sh(const std::string& command) {
  int st = std::system(command.c_str());
  // Returns 128 when the shell did not exit normally.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

std::string source_dir() {
  const char* s = std::getenv("TIDYD_SOURCE_DIR");
  return s ? s : TIDYD_SOURCE_DIR_DEFAULT;
}

std::string binary_dir() {
  const char* s = std::getenv("TIDYD_BINARY_DIR");
  return s ? s : TIDYD_BINARY_DIR_DEFAULT;
}

bool is_root() { return geteuid() == 0; }

bool eventually(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

}  // namespace tidyd::test
