/*
 * Keeps counters as key=value lines in the statistics file and shows some of them as labelled
 * items in one line of the module's description file. Counter updates go through rewrite_stats,
 * which reads the old text, asks a callback for the new pairs and writes the result back in place.
 * Adding to a counter does not touch the summary; summary_set is a separate step that the reset
 * functions make after storing their zeros. One non-recursive mutex guards both files, so code
 * holding it must not call another function here that locks.
 */
#include "core/stats.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/paths.h"

namespace tidyd {

// Only keys in this table are checked by stats_reset_check, and these labels appear in its log
// lines. The summary has its own names: trash is logged as "清理垃圾" but shown as "垃圾".
const StatsKey kStatsKeys[15] = {
    {"trash", "清理垃圾"},
    {"total_cleaned_gb", "清理脏块"},
    {"last_cleaned_gb", "清理脏块"},
    {"total_cleaned_segments", "清理脏段"},
    {"empty_files", "空文件"},
    {"empty_dirs", "空文件夹"},
    {"guilei_files", "文件归类"},
    {"database", "优化数据库"},
    {"neicun", "总共清理空间"},
    {"td_neicun", "今日清理空间"},
    {"process", paths::kProcessLabel},
    {"warmup_saved_ms", "规避卡顿"},
    {"warmup_mb", "预热换回"},
    {"warmup_n", "极速唤醒"},
    {"ram_freed_mb", "运存释放"},
};

namespace {

// Counters mirrored into the summary line, and the label they show there.
constexpr StatsKey kSummaryLabels[] = {
    {"empty_files", "空文件"},
    {"empty_dirs", "空文件夹"},
    {"trash", "垃圾"},
    {"total_cleaned_gb", "清理脏块"},
    {"last_cleaned_gb", "清理脏块"},
    {"total_cleaned_segments", "清理脏段"},
    {"guilei_files", "文件归类"},
    {"database", "优化数据库"},
    {"neicun", "清理内存"},
    {"td_neicun", "今日清理"},
    {"process", paths::kProcessLabel},
    {"warmup_n", "极速唤醒"},
    {"ram_freed_mb", "运存压制"},
};

// stats_get looks no further than this many bytes; a key that starts beyond them reads as "0".
constexpr size_t kStatsGetCap = 1048576;
// stats_set_many stores this many pairs per rewrite and releases the lock between rewrites, so a
// longer list is not stored as one unit.
constexpr size_t kBatch = 8;
constexpr size_t kMaxLastRunName = 122;

std::mutex g_stats_lock;
// Zero or less turns resetting off. It is atomic because it is read without g_stats_lock.
std::atomic<int> g_reset_threshold{0};

using Pairs = std::vector<std::pair<std::string, std::string>>;


// A line belongs to a key when it begins with the key directly followed by "=".
bool line_of_key(std::string_view line, std::string_view key) {
  // The size test comes first so that the index stays inside the line. Nothing is trimmed here,
  // unlike in the settings files: "neicun =5" is no line of "neicun".
  return line.size() > key.size() && line[key.size()] == '=' && line.starts_with(key);
}

// Value text of the first line of `key`, if there is one.
std::optional<std::string_view> first_value(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::string_view line, bool) {
    if (line_of_key(line, key)) found = line.substr(key.size() + 1);
    return !found;
  });
  return found;
}

// A "=" in a key would make the line read back under a shorter key, and a line feed would split it
// in two. stats_add passes an empty value to check the key alone.
bool valid_update(std::string_view key, std::string_view value) {
  return !key.empty() && key.find_first_of("=\n") == std::string_view::npos &&
         value.find('\n') == std::string_view::npos;
}

// Old counters may hold anything a user or an older release wrote: leading blanks, a sign, the
// digits up to the first other character; nothing readable is 0. Saturates at the int32 range.
int lenient_int(std::string_view s) {
  // " -12.5" gives -12, "+7 files" gives 7 and "abc" gives 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  // Capping after each digit keeps v * 10 from overflowing on long numbers. The cap is one above
  // INT_MAX so that a negated value can still reach INT_MIN; the clamp below brings a positive one
  // back to 2147483647.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min(v * 10 + (s[i] - '0'), 2147483648LL);
  v = neg ? -v : v;
  return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Each line of a key being updated becomes "key=value"; keys without a line are appended.
std::string rewrite_text(std::string_view old, const Pairs& updates) {
  std::vector<bool> seen(updates.size(), false);
  std::string out;
  out.reserve(old.size() + 64);
  for_each_line(old, [&](std::string_view line, bool) {
    // i ends as the position of the matching update, or as updates.size() when the line belongs to
    // none of them and is copied as it is.
    size_t i = 0;
    while (i < updates.size() && !line_of_key(line, updates[i].first)) ++i;
    if (i < updates.size()) {
      seen[i] = true;
      out.append(updates[i].first).append("=").append(updates[i].second);
    } else {
      out.append(line);
    }
    // An unterminated last line gains its line feed here, so keys appended below start on a line
    // of their own.
    out += '\n';
    return true;
  });
  for (size_t i = 0; i < updates.size(); ++i)
    if (!seen[i]) out.append(updates[i].first).append("=").append(updates[i].second).append("\n");
  return out;
}

// Replaces the contents of an open file in place when they changed.
void write_in_place(int fd, std::string_view old, std::string_view text) {
  if (text == old) return;
  // Reading left the offset at the end of the file, so writing without this seek would append.
  if (lseek(fd, 0, SEEK_SET) != 0) return;
  // The new text goes in first and the length is cut afterwards. Going from "a=100" to "a=0"
  // writes two bytes fewer, and without the cut the old tail would remain as a stray line.
  if (!write_all(fd, text)) return;
  (void)ftruncate(fd, static_cast<off_t>(text.size()));
}

// One read-modify-write of the statistics file under the statistics lock. `make` gets the old text
// and returns the key/value pairs to store.
template <class F>
void rewrite_stats(F&& make) {
  // The lock is held while make runs, so no other update can slip in between reading the old value
  // and storing the new one.
  std::lock_guard<std::mutex> hold(g_stats_lock);
  Fd fd(open(paths::host(paths::kStatsFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  std::string old;
  if (read_fd_capped(fd.get(), old) != 0) return;
  Pairs updates = make(std::string_view(old));
  // With nothing to store the file keeps its bytes, though opening it may just have created it
  // empty.
  if (updates.empty()) return;
  write_in_place(fd.get(), old, rewrite_text(old, updates));
}

// Adds or replaces one pair; a key given twice keeps its first place and its last value.
void put(Pairs& p, std::string_view key, std::string value) {
  for (auto& kv : p) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  p.emplace_back(std::string(key), std::move(value));
}

std::optional<std::string_view> summary_label_of(std::string_view key) {
  for (const auto& s : kSummaryLabels)
    if (s.key == key) return s.label;
  return std::nullopt;
}

// The new summary value: items "label: value" joined by the item separator; given labels get
// their new value in place or are appended.
std::string rewrite_summary(std::string_view value, const Pairs& items) {
  // Splits the value at the separators and drops empty items, so doubled or trailing separators
  // disappear when the parts are joined again.
  std::vector<std::string> parts;
  for (size_t start = 0; start <= value.size();) {
    size_t sep = value.find(paths::kSummaryItemSep, start);
    if (sep == std::string_view::npos) sep = value.size();
    if (sep > start) parts.emplace_back(value.substr(start, sep - start));
    start = sep + paths::kSummaryItemSep.size();
  }
  for (const auto& [label, v] : items) {
    // The value separator is part of the match. With the label alone, "空文件" would also match the
    // item of "空文件夹" and overwrite it.
    std::string prefix = label + std::string(paths::kSummaryValueSep);
    std::string item = prefix + v;
    auto it = std::find_if(parts.begin(), parts.end(), [&](const std::string& p) { return p.starts_with(prefix); });
    if (it != parts.end()) {
      *it = std::move(item);
    } else {
      parts.push_back(std::move(item));
    }
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.append(paths::kSummaryItemSep);
    out.append(p);
  }
  return out;
}

}  // namespace

std::string stats_get(std::string_view key) {
  std::lock_guard<std::mutex> hold(g_stats_lock);
  Fd fd(open(paths::host(paths::kStatsFile).c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file, a read error and an absent key all give "0", so callers cannot tell them from
  // a stored zero.
  if (!fd) return "0";
  std::string text(kStatsGetCap, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    // A signal interrupted the read before it delivered data; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "0";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unused zero bytes so that they do not count as text of the last line.
  text.resize(got);
  auto v = first_value(text, key);
  return v ? std::string(*v) : "0";
}

void stats_set(std::string_view key, std::string_view value) {
  stats_set_many({{std::string(key), std::string(value)}});
}

void stats_set_many(const std::vector<std::pair<std::string, std::string>>& kv) {
  // Ten pairs take two rewrites, positions 0 to 7 and then 8 and 9. A key repeated in a later
  // batch overwrites what the earlier one stored.
  for (size_t start = 0; start < kv.size(); start += kBatch) {
    size_t end = std::min(kv.size(), start + kBatch);
    rewrite_stats([&](std::string_view) {
      Pairs p;
      for (size_t i = start; i < end; ++i)
        if (valid_update(kv[i].first, kv[i].second)) put(p, kv[i].first, kv[i].second);
      return p;
    });
  }
}

// The result has one slot per delta, in the same order. A slot stays 0 when its key is refused or
// the file cannot be opened or read, so 0 does not prove that a total was stored.
std::vector<int> stats_add(const std::vector<std::pair<std::string, int>>& deltas) {
  std::vector<int> results(deltas.size(), 0);
  int threshold = g_reset_threshold.load();
  rewrite_stats([&](std::string_view old) {
    Pairs p;
    for (size_t i = 0; i < deltas.size(); ++i) {
      const std::string& key = deltas[i].first;
      const int delta = deltas[i].second;
      if (!valid_update(key, "")) continue;
      // A key named twice adds to what this call already computed for it.
      auto done = std::find_if(p.begin(), p.end(), [&](const auto& kv) { return kv.first == key; });
      // cur may point into a string held by p, so it has to be used up before put replaces that
      // string below.
      std::optional<std::string_view> cur = done != p.end() ? std::string_view(done->second) : first_value(old, key);
      long long sum = static_cast<long long>(cur ? lenient_int(*cur) : 0) + delta;
      // Totals stop at the int32 ends instead of wrapping to the other sign.
      int value = static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
      // Only a total above the threshold is cleared: with threshold 100, 95 + 5 stays 100 while 95
      // + 6 becomes 0. The caller gets the 0 too.
      if (threshold >= 1 && value > threshold) value = 0;
      results[i] = value;
      put(p, key, std::to_string(value));
    }
    return p;
  });
  return results;
}

int stats_add_one(std::string_view key, int delta) { return stats_add({{std::string(key), delta}})[0]; }

// With the same key twice, the first number is the intermediate total: 10 stored, then +2 and +3,
// returns 12 and 15 and stores 15, if no reset steps in.
std::pair<int, int> stats_add_two(std::string_view k1, int d1, std::string_view k2, int d2) {
  auto r = stats_add({{std::string(k1), d1}, {std::string(k2), d2}});
  return {r[0], r[1]};
}

void summary_set(const std::vector<std::pair<std::string, std::string>>& items) {
  // The summary is a single line, so an item with a line break in its label or value is left out
  // while the others are still written.
  Pairs clean;
  for (const auto& [label, value] : items)
    if (!label.empty() && label.find_first_of("\r\n") == std::string::npos &&
        value.find_first_of("\r\n") == std::string::npos)
      put(clean, label, value);
  if (clean.empty()) return;

  std::lock_guard<std::mutex> hold(g_stats_lock);
  Fd fd(open(paths::host(paths::kModuleProp).c_str(), O_RDWR | O_CLOEXEC));  // never created here
  if (!fd) return;
  std::string old;
  if (read_fd_capped(fd.get(), old) != 0) return;
  // The key counts only at the start of a line: at the very beginning of the file or right after a
  // line feed. A mention inside another line is passed over.
  size_t at = old.starts_with(paths::kSummaryKey) ? 0 : old.find("\n" + std::string(paths::kSummaryKey));
  if (at == std::string::npos) return;
  // The search hit includes the line feed before the key; step over it so that at is the key's
  // first byte.
  if (old[at] == '\n') ++at;
  size_t value_at = at + paths::kSummaryKey.size();
  size_t end = old.find('\n', value_at);
  if (end == std::string::npos) end = old.size();
  std::string text = old.substr(0, value_at);
  text += rewrite_summary(std::string_view(old).substr(value_at, end - value_at), clean);
  // Everything from the end of the summary line on, its line feed included, is carried over
  // unchanged.
  text.append(old, end, std::string::npos);
  write_in_place(fd.get(), old, text);
}

void summary_set_int(std::string_view label, long long value) {
  summary_set({{std::string(label), std::to_string(value)}});
}

void stats_set_reset_threshold(int t) { g_reset_threshold.store(t); }
int stats_reset_threshold() { return g_reset_threshold.load(); }

void stats_reset_check() {
  int threshold = g_reset_threshold.load();
  if (threshold <= 0) return;
  std::string text;
  {
    // The file is rewritten in place: read it under the lock so no half-written state is seen.
    std::lock_guard<std::mutex> hold(g_stats_lock);
    if (read_file_capped(paths::kStatsFile, text) != 0 || text.empty()) return;
  }
  // Resets are collected first and stored after the walk, when the lock is free again:
  // stats_set_many and summary_set both take it.
  Pairs reset_keys, reset_items;
  std::vector<std::string_view> seen;
  for_each_line(text, [&](std::string_view line, bool) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    std::string_view key = line.substr(0, eq);
    auto counter = std::find_if(std::begin(kStatsKeys), std::end(kStatsKeys), [&](const StatsKey& k) { return k.key == key; });
    // Unknown keys and repeated lines are skipped. The first line decides, as it does in
    // stats_get, though a reset then rewrites all lines of the key.
    if (counter == std::end(kStatsKeys) || std::find(seen.begin(), seen.end(), key) != seen.end()) return true;
    seen.push_back(key);
    int value = 0;
    if (!parse_int32(trim(line.substr(eq + 1)), value)) value = 0;  // "12.5" and the like never reset
    // A value equal to the threshold is kept, the same limit stats_add uses.
    if (threshold >= value) return true;
    log_line(std::string(counter->label) + "超过" + std::to_string(threshold) + "，已清零");
    put(reset_keys, key, "0");
    // warmup_saved_ms and warmup_mb have no summary label, so only their counters are cleared. The
    // two keys sharing "清理脏块" give a single summary item, because put merges equal labels.
    if (auto label = summary_label_of(key)) put(reset_items, *label, "0");
    return true;
  });
  if (reset_keys.empty()) return;
  stats_set_many(reset_keys);
  summary_set(reset_items);
}

// The day's figure lives in both files, so both copies are cleared: the counter td_neicun and the
// item that shows it.
void daily_reset() {
  stats_set("td_neicun", "0");
  summary_set({{"今日清理", "0"}});
}

void publish_startup_summary() {
  std::string gb = stats_get("total_cleaned_gb");
  std::string segments = stats_get("total_cleaned_segments");
  std::string total = stats_get("neicun");
  std::string today = stats_get("td_neicun");

  std::string_view t = trim(gb);
  // std::from_chars takes no leading plus sign and would reject the number.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Text that is no number, an infinity, NaN and negative values are all shown as 0.
  if (r.ec != std::errc() || !std::isfinite(v) || v < 0) v = 0;
  // Whole units of 1024, rounded down: 1023 gives 0 and 2048.5 gives 2. The upper limit keeps the
  // cast within long long.
  long long gb_total = static_cast<long long>(std::min(std::floor(v / 1024), 9.0e18));

  // These labels have to equal the ones in kSummaryLabels; otherwise a reset would add a second
  // item instead of clearing this one.
  summary_set({{"清理脏块", std::to_string(gb_total)},
               {"清理脏段", segments},
               {"清理内存", total},
               {"今日清理", today}});
}

void stats_record_last_run(std::string_view task_name) {
  // The limit counts bytes, not characters; an empty or longer name is not recorded.
  if (task_name.empty() || task_name.size() > kMaxLastRunName) return;
  std::string key = std::string(paths::kLastRunPrefix) + std::string(task_name);
  stats_set(key, local_timestamp(static_cast<long long>(time(nullptr))));
}

}  // namespace tidyd
