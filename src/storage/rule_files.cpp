#include "storage/rule_files.h"

#include "storage/builtin_lists.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <mutex>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"

namespace tidyd {
namespace {

std::atomic<std::shared_ptr<const RuleFiles>> g_snapshot;
std::mutex g_loader;

std::shared_ptr<const RuleFiles> load_both() {
  auto rf = std::make_shared<RuleFiles>();
  rf->rules = read_rule_file(paths::kRulesFile);
  rf->exclusions = read_rule_file(paths::kExcludeFile);
  return rf;
}

}  // namespace

std::vector<std::string> parse_rule_lines(std::string_view text) {
  std::vector<std::string> out;
  for_each_rule_line(text, [&](std::string_view rule) { out.emplace_back(rule); });
  return out;
}

std::vector<std::string> read_rule_file(std::string_view path) {
  Fd fd(open(paths::host(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  std::string text;
  if (int e = read_fd_capped(fd.get(), text); e != 0) {
    if (e == EFBIG) text.clear();
    // A torn last line may be a prefix of a wider rule: only whole lines are kept.
    size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::vector<std::string> kept = parse_rule_lines(text);
    log_line("❌规则文件读取错误: " + std::string(path) + ": " + std::strerror(e) + "，保留已读的 " +
             std::to_string(kept.size()) + " 条");
    return kept;
  }
  return parse_rule_lines(text);
}

void reload_rule_files() {
  std::shared_ptr<const RuleFiles> rf = load_both();  // outside the lock: file reads are slow
  // Waits out a first load in progress, whose older snapshot could otherwise overwrite this one.
  std::lock_guard<std::mutex> lock(g_loader);
  g_snapshot.store(std::move(rf));
}

std::shared_ptr<const RuleFiles> current_rule_files() {
  std::shared_ptr<const RuleFiles> rf = g_snapshot.load();
  if (rf) return rf;
  std::lock_guard<std::mutex> lock(g_loader);
  // Another thread may have published while this one waited.
  rf = g_snapshot.load();
  if (!rf) {
    rf = load_both();
    g_snapshot.store(rf);
  }
  return rf;
}

}  // namespace tidyd
