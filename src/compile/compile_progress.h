// The live notification of a compile run: posted when a package starts and refreshed every second
// by a thread of its own while the package compiles.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tidyd {

// "【i/n】pkg 正在编译 Ns 点击停止编译"
std::string progress_text(int index, int total, std::string_view package, long long seconds);

class CompileProgress {
 public:
  explicit CompileProgress(std::string title);
  ~CompileProgress();  // stops the thread
  CompileProgress(const CompileProgress&) = delete;
  CompileProgress& operator=(const CompileProgress&) = delete;

  // The package now compiling (index from 1); posts at once.
  void publish(int index, int total, std::string_view package);
  // Ends the thread; no refresh comes after it returns.
  void stop();

 private:
  void loop();
  void post_current();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string title_;  // at most 255 bytes
  std::string package_;  // at most 47 bytes
  int index_ = 0;
  int total_ = 0;
  long long started_s_ = 0;
  bool active_ = false;
  std::thread thread_;
};

// Cuts text to at most `max` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view text, size_t max);

}  // namespace tidyd
