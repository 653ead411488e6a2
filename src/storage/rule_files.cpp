/*
 * Reads the rules and exclusions files into one immutable RuleFiles and publishes it through an
 * atomic shared pointer. Once it is set, readers take it without g_loader and keep their snapshot
 * after a reload.
 */
#include "storage/rule_files.h"

#include "storage/builtin_lists.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>

#include "core/fd.h"
#include "core/fileio.h"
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
  // O_NONBLOCK keeps a FIFO at this path from blocking the open, and O_NOFOLLOW refuses a symbolic
  // link as the last component.
  Fd fd(open(paths::host(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  std::string text;
  if (read_fd_capped(fd.get(), text) != 0) return {};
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
