#include "support/test_support.h"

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
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo what a test may have left that stops removal (immutable flags, mounts are the test's).
  std::filesystem::remove_all(path_, ec);
}

SimDevice::SimDevice(const std::vector<std::string>& options) {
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
}

std::vector<std::string> SimDevice::journal() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir() + "/journal"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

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
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

int sh(const std::string& command) {
  int st = std::system(command.c_str());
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

}  // namespace tidyd::test
