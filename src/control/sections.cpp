/*
 * Changes one key in one of three settings files on behalf of a control command. Static tables
 * name each section's file, its accepted keys, the kind of value each key takes and the main-loop
 * request to post afterwards. section_set splits the arguments, checks them against these tables,
 * and only then writes under the shared config lock. After a successful write it posts the request
 * and drops the cached reports, in that order and outside the lock.
 */
#include "control/sections.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "control/reports.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

enum class Value { Bool, Int, Level, Method };

struct SectionKey {
  std::string_view key;
  Value value;
};

// A key absent from its section's table is refused, so a new setting needs a row here before the
// protocol can change it.
constexpr SectionKey kSuppressKeys[] = {
    {"开关", Value::Bool},
    {"深度压制", Value::Level},
    {paths::kSuppressIntervalKey, Value::Int},
    {paths::kSuppressUsedKey, Value::Int},
    {"压制方式", Value::Method},
};
constexpr SectionKey kOptimizeKeys[] = {
    {"开关", Value::Bool},     {"运存压制", Value::Bool}, {"极速唤醒", Value::Bool}, {"可用运存", Value::Bool},
    {"运行时长", Value::Int},  {"GC冷却", Value::Int},    {"回收冷却", Value::Int},
};
constexpr SectionKey kRedirectKeys[] = {{"开关", Value::Bool}};

// `request` is the loop request that announces a change in this file; `keys` and `count` describe
// one of the static arrays above.
struct Section {
  std::string_view name;
  std::string_view path;
  const SectionKey* keys;
  size_t count;
  uint32_t request;
};

constexpr Section kSections[] = {
    {paths::kSectionSuppress, paths::kSuppressSettings, kSuppressKeys, std::size(kSuppressKeys), kReqMemory},
    {paths::kSectionOptimize, paths::kOptimizeSettings, kOptimizeKeys, std::size(kOptimizeKeys), kReqMemory},
    {paths::kSectionRedirect, paths::kRedirectSettings, kRedirectKeys, std::size(kRedirectKeys), kReqRedirect},
};

bool int_in(std::string_view v, int lo, int hi) {
  int n = 0;
  return parse_int32(v, n) && n >= lo && n <= hi;
}

// Int takes 0 to 2147483647, so negative numbers are refused; Level takes 0, 1 or 2; Method takes
// exactly one of two words.
bool value_ok(Value kind, std::string_view v) {
  switch (kind) {
    case Value::Bool: return parse_bool_word(v).has_value();
    case Value::Int: return int_in(v, 0, 2147483647);
    case Value::Level: return int_in(v, 0, 2);
    case Value::Method: return v == "冻结" || v == "杀死";
  }
  return false;
}

const Section* find_section(std::string_view name) {
  for (const Section& s : kSections)
    if (s.name == name) return &s;
  return nullptr;
}

// Keys are looked up within their section, because "开关" occurs in all three.
bool key_ok(const Section& s, std::string_view key, std::string_view value) {
  for (size_t i = 0; i < s.count; ++i)
    if (s.keys[i].key == key) return value_ok(s.keys[i].value, value);
  return false;
}

// A fresh installation may lack a secondary file; the first setting creates it.
bool ensure_file(std::string_view path) {
  // Without O_TRUNC an existing file keeps its contents; the descriptor is closed again on return.
  Fd fd(open(paths::host(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  return fd.valid();
}

}  // namespace

// Splits at the first space, then at the first space of the trimmed remainder, so extra spaces
// between the parts do no harm. Everything after the key is the value, inner spaces included. With
// two words only, the second search finds no space and the request is invalid.
std::string section_set(std::string_view args) {
  constexpr std::string_view kInvalid = "INVALID_SET\n";
  args = trim(args);
  size_t sp1 = args.find(' ');
  if (sp1 == std::string_view::npos) return std::string(kInvalid);
  std::string_view rest = trim(args.substr(sp1 + 1));
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return std::string(kInvalid);
  std::string_view key = rest.substr(0, sp2);
  std::string_view value = trim(rest.substr(sp2 + 1));
  const Section* s = find_section(args.substr(0, sp1));
  // Checked before the lock and before ensure_file, so a refused request neither creates nor
  // changes a file.
  if (!s || !key_ok(*s, key, value)) return std::string(kInvalid);
  {
    // Held over both creation and write, so other holders of the config lock never see the step
    // between them. A failure of either gives the same answer as a bad argument.
    std::lock_guard<std::mutex> lock(config_lock());
    if (!ensure_file(s->path) || !config_set(s->path, key, value)) return std::string(kInvalid);
  }
  post_loop_request(s->request);
  // Must follow the write: dropped earlier, the cache could be refilled with the old contents by a
  // report running in between.
  invalidate_reports();
  return "UPDATED\n";
}

}  // namespace tidyd
