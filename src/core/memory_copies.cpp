/*
 * Keeps one mutex-guarded text per MemoryCopy value, filled from its file on first read or
 * replaced whole by a setter.
 */
#include "core/memory_copies.h"

#include <memory>
#include <mutex>

#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

struct Copy {
  std::mutex mu;
  std::shared_ptr<const std::string> bytes;
};

Copy& slot(MemoryCopy which) {
  static Copy copies[2];
  return copies[which == MemoryCopy::ClassifyRules ? 0 : 1];
}

}  // namespace

std::string memory_copy(MemoryCopy which) {
  Copy& c = slot(which);
  // Held across the file read, so a first load cannot overwrite bytes set meanwhile.
  std::lock_guard<std::mutex> l(c.mu);
  if (!c.bytes) {
    std::string text;
    read_file_capped(which == MemoryCopy::ClassifyRules ? paths::kClassifyRules : paths::kCompileSettings, text);
    c.bytes = std::make_shared<const std::string>(std::move(text));
  }
  // Returns the caller's own string, which a later replacement does not change.
  return *c.bytes;
}

void set_memory_copy(MemoryCopy which, std::string bytes) {
  // Built first, swapped in under the mutex.
  auto fresh = std::make_shared<const std::string>(std::move(bytes));
  Copy& c = slot(which);
  std::lock_guard<std::mutex> l(c.mu);
  c.bytes = std::move(fresh);
}

}  // namespace tidyd
