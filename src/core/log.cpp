#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/fileio.h"
#include "core/paths.h"
#include "core/run_context.h"

namespace tidyd {
namespace {

constexpr size_t kMaxLine = 1023;  // with its line feed
constexpr int kOffsetUnset = INT_MIN;
constexpr int kFeatureTrimAt = 10240;

std::atomic<int> g_fd[3] = {-1, -1, -1};  // indexed by LogFile
std::atomic<int> g_feature_size{-1};
std::atomic<int> g_utc_offset{kOffsetUnset};
std::atomic<bool> g_feature_migrated{false};

std::string_view path_of(LogFile f) {
  switch (f) {
    case LogFile::Main: return paths::kMainLog;
    case LogFile::Error: return paths::kCrashLog;
    case LogFile::Feature: return paths::kFeatureLog;
  }
  return paths::kMainLog;
}

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Older releases used another name for the feature log; take that file over once.
void migrate_feature_log() {
  if (g_feature_migrated.exchange(true)) return;
  std::string target = paths::host(paths::kFeatureLog);
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 || errno != ENOENT) return;
  rename(paths::host(paths::kOldFeatureLog).c_str(), target.c_str());
}

// The size is learnt from the file whenever the daemon does not know it (first use, or after a
// failed write left it unsure).
void learn_feature_size(int fd) {
  if (g_feature_size.load() >= 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  int size = st.st_size > INT_MAX ? INT_MAX : static_cast<int>(st.st_size);
  int unknown = -1;
  g_feature_size.compare_exchange_strong(unknown, size);
}

// The descriptor of a log, opened on first use. Racing openers publish with a compare-and-exchange;
// the loser closes its own descriptor and takes the winner's.
int log_fd(LogFile f) {
  std::atomic<int>& slot = g_fd[static_cast<int>(f)];
  int fd = slot.load();
  if (fd < 0) {
    if (f == LogFile::Feature) migrate_feature_log();
    int mine = open(paths::host(path_of(f)).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (mine < 0) return -1;
    int expected = -1;
    if (slot.compare_exchange_strong(expected, mine)) {
      fd = mine;
    } else {
      close(mine);
      fd = expected;
    }
  }
  if (f == LogFile::Feature) learn_feature_size(fd);
  return fd;
}

std::string format_line(std::string_view message) {
  std::string line;
  line.reserve(kMaxLine);
  line += '[';
  line += local_timestamp(static_cast<long long>(time(nullptr)));
  line += "] ";
  size_t room = kMaxLine - 1 - line.size();
  line.append(message.substr(0, room));
  line += '\n';
  return line;
}

bool truncate_log(LogFile f) {
  int fd = log_fd(f);
  if (fd < 0) return false;
  if (ftruncate(fd, 0) != 0) return false;
  if (f == LogFile::Feature) g_feature_size.store(0);
  return true;
}

}  // namespace

LogFile log_route(std::string_view m) {
  static constexpr std::string_view kFeaturePrefixes[] = {
      "进程压制", "进程冻结", "运存压制", "极速唤醒", "重定向", paths::kFeatureLogPrefix,
      "正在编译", "重启检查编译", "✅数据库优化完成", "开启数据库优化", "开启额外优化开始数据库++优化",
      "规则排除",
  };
  for (std::string_view p : kFeaturePrefixes)
    if (m.starts_with(p)) return LogFile::Feature;
  if (m.size() > 1 && m.find("编译完成", 1) != std::string_view::npos) return LogFile::Feature;

  // F2FS outcomes that are not errors even when they carry a cross.
  static constexpr std::string_view kF2fsOutcomes[] = {
      "当前脏块已低于阈值", "F2FS脏块清理超时", "部分清理", "不是F2FS文件系统"};
  for (std::string_view p : kF2fsOutcomes)
    if (contains(m, p)) return LogFile::Main;

  static constexpr std::string_view kErrorWords[] = {"❌", "错误:", "失败", "异常", "控制端口不可用", "无法加入"};
  for (std::string_view p : kErrorWords)
    if (contains(m, p)) return LogFile::Error;
  return LogFile::Main;
}

void log_line(std::string_view message) {
  std::string line = format_line(message);
  LogFile f = log_route(message);
  int fd = log_fd(f);
  if (fd >= 0) {
    bool ok = write_all(fd, line);
    if (f == LogFile::Feature) {
      if (ok) {
        g_feature_size.fetch_add(static_cast<int>(line.size()));
      } else {
        g_feature_size.store(-1);  // part of the line may be there: ask the file next time
      }
    }
  }
  run_context_on_log(message);
}

void log_fmt(const char* fmt, ...) {
  char buf[kMaxLine + 1];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  log_line(std::string_view(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
}

void feature_log_trim() {
  int fd = log_fd(LogFile::Feature);
  if (fd < 0 || g_feature_size.load() < kFeatureTrimAt) return;
  if (ftruncate(fd, 0) == 0) g_feature_size.store(0);
}

bool clear_log(LogWhich which) {
  switch (which) {
    case LogWhich::Main: return truncate_log(LogFile::Main);
    case LogWhich::Error: return truncate_log(LogFile::Error);
    case LogWhich::Feature: return truncate_log(LogFile::Feature);
    case LogWhich::All: break;
  }
  bool ok = true;
  int first_errno = 0;
  for (LogFile f : {LogFile::Main, LogFile::Error, LogFile::Feature}) {
    if (!truncate_log(f)) {
      if (ok) first_errno = errno;
      ok = false;
    }
  }
  if (!ok) errno = first_errno;
  return ok;
}

void format_clean_summary(std::string& out, long long count, double megabytes, double seconds) {
  if (count >= 0) {
    out += std::to_string(count);
    out += " 个项目, ";
  }
  // Hundredths of a gigabyte, rounded to nearest with ties to even (the default rounding mode);
  // a whole number of megabytes over ten is exact in binary, so decimal ties are real ties.
  double hundredths = std::nearbyint(megabytes / 10.0);
  long long h = static_cast<long long>(hundredths);
  if (megabytes < 0) {  // also when it rounds to zero hundredths: -3 MB is "-0.00"
    out += '-';
    h = h < 0 ? -h : h;
  }
  char frac[4];
  snprintf(frac, sizeof frac, "%02lld", h % 100);
  out += std::to_string(h / 100);
  out += '.';
  out += frac;
  out += " GB (";
  out += std::to_string(static_cast<long long>(megabytes));
  out += " MB), 耗时 ";
  out += std::to_string(static_cast<long long>(seconds));
  out += " s";
}

int utc_offset_seconds() {
  int off = g_utc_offset.load();
  if (off != kOffsetUnset) return off;
  time_t now = time(nullptr);
  struct tm local;
  int taken = localtime_r(&now, &local) ? static_cast<int>(local.tm_gmtoff) : 0;
  int unset = kOffsetUnset;
  return g_utc_offset.compare_exchange_strong(unset, taken) ? taken : unset;
}

std::string local_timestamp(long long wall_seconds) {
  time_t t = static_cast<time_t>(wall_seconds + utc_offset_seconds());
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return "00-00 00:00:00";
  char buf[32];
  snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return buf;
}

void log_reset_for_test() {
  for (auto& slot : g_fd) {
    int fd = slot.exchange(-1);
    if (fd >= 0) close(fd);
  }
  g_feature_size.store(-1);
  g_feature_migrated.store(false);
  g_utc_offset.store(kOffsetUnset);
}

}  // namespace tidyd
