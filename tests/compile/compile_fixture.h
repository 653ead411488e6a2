// A simulated device set up for compile runs: its own property directory, score file and logs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tidyd::test {

class CompileDevice {
 public:
  explicit CompileDevice(const std::vector<std::string>& options = {});
  ~CompileDevice();

  SimDevice& dev() { return dev_; }
  std::string host(std::string_view p) const { return dev_.host(p); }
  void settings(std::string_view text);           // compile.conf
  void packages(std::string_view table);           // fixtures/packages and packages.list agree
  void compile_fixture(std::string_view lines);   // fixtures/compile
  void fail(std::string_view name, std::string_view status = "1");  // fixtures/fail/NAME
  std::string property(std::string_view name) const;  // "<absent>" when there is no file
  void set_property(std::string_view name, std::string_view value);
  std::string oom() const;  // the guard's score file
  std::string main_log() const;
  std::string crash_log() const;
  std::string feature_log() const;

  // Compile calls of the journal: tool ("cmd" or "pm") then the arguments after "compile".
  std::vector<std::vector<std::string>> compile_calls() const;
  // Messages of the progress broadcasts, in order (title and text).
  std::vector<std::pair<std::string, std::string>> progress_posts() const;
  // Live processes of this device named like the compiler.
  std::vector<pid_t> compilers() const;

 private:
  SimDevice dev_;
};

using Calls = std::vector<std::vector<std::string>>;

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls `done` every 20 ms until it holds or about `ms` passed; the final value.

}  // namespace tidyd::test
