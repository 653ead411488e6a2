/*
 * Maps task names to one-byte codes, and codes to names, titles and functions, using the code as
 * index into both arrays. Lookups by code pass through valid, so an out-of-range value gives
 * nullptr or a fallback text. register_task stores with release and task_function loads with
 * acquire, so a worker that sees a function also sees what was written before its registration.
 */
#include "core/task_table.h"

#include <atomic>
#include <string>

#include "core/log.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// Row order must match TaskCode: "qq" is row 3 because kTaskQq is 3. The compiler does not notice
// swapped rows.
constexpr TaskInfo kTable[kTaskCount] = {
    {"f2fs", "", "碎片整理"},
    {"empty", "", "空目录清理"},
    {"regular", "trash1", "常规清理"},
    {"qq", "", "QQ 清理"},
    {"wx", "wechat", "微信清理"},
    {"dy", "", "抖音清理"},
    {"app", "", "应用清理"},
    {"system", "", "系统清理"},
    {"scan", "", "深度清理"},
    {"guilei", "", "文件归类"},
    {"database", "sjk", "数据库清理"},
    {"logcat", "", "日志清理"},
    {"log", "", "日志清理"},
    {"wyy", "", "网易云清理"},
    {"dex2", paths::kDex2Alias, paths::kDex2DisplayName},
    {"mediascan", "", "媒体扫描"},
    {"mediadel", "", "媒体清理"},
};
static_assert(paths::kDex2Alias.size() == 7);

// Written at start-up (and by tests) while workers may read: atomics keep that sound.
std::atomic<TaskFn> g_functions[kTaskCount];

bool valid(int code) { return code >= 0 && code < kTaskCount; }

}  // namespace

TaskId task_code(std::string_view text) {
  for (int i = 0; i < kTaskCount; ++i) {
    const TaskInfo& t = kTable[i];
    // Without the emptiness test, empty text would match the first row that has no alias.
    if (text == t.id || (!t.alias.empty() && text == t.alias)) return static_cast<TaskId>(i);
  }
  return kTaskInvalid;
}

const TaskInfo* task_info(int code) { return valid(code) ? &kTable[code] : nullptr; }

std::string_view task_name(int code) { return valid(code) ? kTable[code].id : "invalid"; }

std::string_view task_display_name(int code) { return valid(code) ? kTable[code].display : ""; }

void register_task(int code, TaskFn fn) {
  if (valid(code)) g_functions[code].store(fn, std::memory_order_release);
}

TaskFn task_function(int code) {
  return valid(code) ? g_functions[code].load(std::memory_order_acquire) : nullptr;
}

int task_not_built(int code) {
  // The format needs a terminated C string, which a string_view does not promise.
  std::string name(valid(code) ? kTable[code].display : std::string_view("?"));
  log_fmt(paths::kTaskNotBuiltFormat, name.c_str());
  return kTaskNotBuilt;
}

}  // namespace tidyd
