/*
 * Runs one cleaning from the configuration to the final report. Each check can end the task early:
 * storage, settings, file system type, device, readable counts, and counts already within the
 * thresholds. Only then does the session take over the open count handles, change the kernel, wait
 * and undo. The counts read before the session stay here as the baseline from which the cleaned
 * amounts, the statistics and the notification are worked out.
 */
#include "f2fs/f2fs_task.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "notify/notifier.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/readiness.h"
#include "core/settings.h"
#include "core/stats.h"
#include "f2fs/data_partition.h"
#include "f2fs/f2fs_device.h"
#include "f2fs/f2fs_session.h"
#include "f2fs/sysfs_value.h"

namespace tidyd {
namespace {

constexpr std::string_view kBlocksThresholdKey = "脏块完成阈值";
constexpr std::string_view kSegmentsThresholdKey = "脏段完成阈值";
constexpr std::string_view kModeKey = "脏块模式";
constexpr std::string_view kNotifyTitle = "\xEF\xB8\x8F脏块清理\xEF\xB8\x8F";

struct F2fsConfig {
  int blocks = 0;    // -1 when the value is no integer
  int segments = 0;
  int mode = 1;
};

// A missing key gives `def`, while a value that does not parse gives -1. The task rejects negative
// thresholds and modes other than 0 and 1, so a typing error stops the run instead of acting as
// the default.
int config_value(std::string_view text, std::string_view key, int def) {
  std::optional<std::string_view> v = config_get(text, key);
  if (!v) return def;
  int out;
  return parse_int32(*v, out) ? out : -1;
}

// Nothing when the file does not read, is empty or names neither threshold.
std::optional<F2fsConfig> read_config() {
  std::string text;
  if (read_file_capped(paths::kMainSettings, text) != 0 || text.empty()) return std::nullopt;
  if (!config_get(text, kBlocksThresholdKey) && !config_get(text, kSegmentsThresholdKey)) return std::nullopt;
  F2fsConfig c;
  // One threshold is enough. The missing one becomes 0, which asks for that count to fall to zero.
  c.blocks = config_value(text, kBlocksThresholdKey, 0);
  c.segments = config_value(text, kSegmentsThresholdKey, 0);
  c.mode = config_value(text, kModeKey, 1);
  return c;
}

std::string counts_text(const F2fsCounts& c) {
  return "目前脏块:" + std::to_string(c.blocks) + ",脏段:" + std::to_string(c.segments);
}

// The counts can also rise while the session runs. Going from 100 to 130 reports 0, where a plain
// unsigned subtraction would wrap to a huge number.
uint64_t cleaned(uint64_t before, uint64_t after) { return before > after ? before - after : 0; }

// A counter as the statistics file holds it, truncated to an integer; unreadable text is 0.
long long stats_number(std::string_view key) {
  std::string text = stats_get(key);
  // Text without a leading number converts to 0. A fraction loses its decimals, so "12.9" gives
  // 12, and "1e12" is held at INT_MAX. The check for finite values comes first because clamping a
  // NaN would leave it a NaN, which has no integer value to cast to.
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return 0;
  return static_cast<long long>(std::clamp(std::trunc(v), double(INT_MIN), double(INT_MAX)));
}

// max(0, cleaned + old), kept within the counters' 32 bits. Past 2^40 the sum is above the top
// whatever the old value (at least INT_MIN) is.
int new_total(uint64_t cleaned_now, long long old) {
  long long sum = static_cast<long long>(std::min<uint64_t>(cleaned_now, 1ULL << 40)) + old;
  // An old total of -2000 plus 500 cleaned gives -1500 and is stored as 0; 2147483000 plus 1000 is
  // stored as 2147483647.
  return static_cast<int>(std::clamp<long long>(sum, 0, INT_MAX));
}

void record(uint64_t cleaned_blocks, uint64_t cleaned_segments) {
  const int total_gb = new_total(cleaned_blocks, stats_number("total_cleaned_gb"));
  const int total_segments = new_total(cleaned_segments, stats_number("total_cleaned_segments"));
  // Derived from the new running total, not from this run alone, and rounded down: a total of 5000
  // gives 4.
  const int last_gb = total_gb / 1024;
  stats_set_many({{"total_cleaned_gb", std::to_string(total_gb)},
                  {"total_cleaned_segments", std::to_string(total_segments)},
                  {"last_cleaned_gb", std::to_string(last_gb)}});
  summary_set({{"清理脏块", std::to_string(last_gb)}, {"清理脏段", std::to_string(total_segments)}});
}

// Called after the session has undone its changes. A run that timed out or was stopped is recorded
// and reported with what it did clean; only the lead text and the return code differ.
int finish(const SessionResult& r, const F2fsCounts& initial) {
  const uint64_t blocks = cleaned(initial.blocks, r.final.blocks);
  const uint64_t segments = cleaned(initial.segments, r.final.segments);
  record(blocks, segments);
  sync_data();
  const std::string summary = "清理了脏块:" + std::to_string(blocks) + ",脏段:" + std::to_string(segments) +
                              " | " + counts_text(r.final);
  std::string lead = r.end == WaitEnd::TimedOut  ? "⚠️ F2FS脏块清理超时，"
                     : r.end == WaitEnd::Stopped ? std::string(paths::kF2fsStoppedLead)
                                                 : "✅ F2FS脏块清理达到完成阈值，";
  log_line(lead + summary);
  if (!r.not_restored.empty()) {
    std::string names;
    for (const std::string& n : r.not_restored) names += (names.empty() ? "" : ",") + n;
    log_line("⚠️F2FS参数未能恢复: " + names);
  }
  // A notification thread started while the process exits would outlive what it uses.
  if (!daemon_exiting()) Notifier::notify_async(kNotifyTitle, summary);
  return r.end == WaitEnd::TimedOut ? 2 : r.end == WaitEnd::Stopped ? 1 : 0;
}

}  // namespace

int run_f2fs_task() {
  if (!storage_ready()) return 0;
  stats_record_last_run("f2fs");
  std::optional<F2fsConfig> cfg = read_config();
  if (!cfg) {
    log_line("❌读取配置文件失败");
    return 1;
  }
  // The start line names the mode before the mode is checked.
  log_line(cfg->mode == 1 ? "🏔开始F2FS模式1脏块清理任务" : "🏔开始F2FS模式0脏块清理任务");
  // An unparsable mode arrives here as -1. Past this point the thresholds are not negative, which
  // the casts to uint64_t below rely on: -1 would turn into the largest target and count as met at
  // once.
  if ((cfg->mode != 0 && cfg->mode != 1) || cfg->blocks < 0 || cfg->segments < 0) {
    log_line("❌脏块模式或阈值配置无效");
    return 1;
  }
  DataMount mount;
  // An unknown type does not end the task, since the device may still be discovered. The flag then
  // only selects which failure is logged.
  const bool type_known = find_data_mount(mount);
  if (type_known && mount.fstype != "f2fs" && mount.fstype != "mifs") {
    log_line("⚠️ 不是F2FS文件系统，跳过GC");
    trim_data();
    return 0;
  }
  F2fsDevice& dev = f2fs_device();
  if (!dev.discover(mount)) {
    log_line(type_known ? "❌未找到F2FS设备" : "❌无法获取文件系统类型");
    return 1;
  }
  const F2fsNode node = dev.node();
  // Opened once and moved into the session, which closes them before it remounts /data.
  CountHandles handles{Fd(open_counter_file(node.blocks_file)), Fd(open_counter_file(node.segments_file))};
  std::optional<F2fsCounts> initial = dev.read_counts(handles.blocks.get(), handles.segments.get());
  if (!initial) {
    log_line("❌无法读取脏块信息");
    return 1;
  }
  const F2fsTargets targets{static_cast<uint64_t>(cfg->blocks), static_cast<uint64_t>(cfg->segments), cfg->mode};
  // Both counts must be at or below their thresholds. With thresholds of 100 and 10, counts of 100
  // and 11 still start a session.
  if (below_targets(*initial, targets)) {
    log_line("当前脏块已低于阈值，无需清理" + counts_text(*initial));
    trim_data();
    return 0;
  }
  SessionResult r = run_session(dev, f2fs_tunables(), node, std::move(handles), *initial, targets);
  return finish(r, *initial);
}

}  // namespace tidyd
