#include "compile/compile_progress.h"

#include <chrono>

#include "core/fileio.h"
#include "notify/notifier.h"

namespace tidyd {
namespace {

constexpr auto kRefresh = std::chrono::milliseconds(1000);
constexpr size_t kTitleMax = 255;
constexpr size_t kPackageMax = 47;

long long mono_s() { return mono_ns() / 1000000000; }

}  // namespace

std::string cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string progress_text(int index, int total, std::string_view package, long long seconds) {
  return "【" + std::to_string(index) + "/" + std::to_string(total) + "】" + std::string(package) + " 正在编译 " +
         std::to_string(seconds) + "s 点击停止编译";
}

CompileProgress::CompileProgress(std::string title) : title_(cut_utf8(title, kTitleMax)) {
  thread_ = std::thread(&CompileProgress::loop, this);
}

CompileProgress::~CompileProgress() { stop(); }

void CompileProgress::publish(int index, int total, std::string_view package) {
  {
    std::lock_guard lock(mu_);
    index_ = index;
    total_ = total;
    package_ = cut_utf8(package, kPackageMax);
    started_s_ = mono_s();
    active_ = true;
  }
  post_current();
}

void CompileProgress::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    active_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CompileProgress::post_current() {
  std::string title, text;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    title = title_;
    text = progress_text(index_, total_, package_, mono_s() - started_s_);
  }
  Notifier::progress(title, text);
}

void CompileProgress::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (cv_.wait_for(lock, kRefresh, [this] { return stopping_; })) break;
    lock.unlock();
    post_current();
    lock.lock();
  }
}

}  // namespace tidyd
