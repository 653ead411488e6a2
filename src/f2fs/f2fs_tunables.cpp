/*
 * Saves, overwrites and puts back the tunable files of one f2fs node. A snapshot fills one slot
 * for each name in the table, and the aggressive writes and the restore then touch only slots
 * marked present, so a file the kernel does not offer is left alone. Snapshot must come before the
 * aggressive writes, or the values to go back to are lost. The slots can also travel as text
 * through serialize and load, which lets another process do the restore. Write errors are not
 * reported as such: the restore reads every saved tunable again and returns those that differ.
 */
#include "f2fs/f2fs_tunables.h"

#include <fcntl.h>

#include <time.h>

#include <cerrno>
#include <initializer_list>

#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"
#include "f2fs/f2fs_kernel.h"
#include "f2fs/sysfs_value.h"

namespace tidyd {

// The position in this list is the slot index of TunableTable, so names and slots must stay in
// step. A name that appears in the value tables below but not here is never present, and therefore
// never written.
const std::array<std::string_view, kTunableCount> kTunableNames = {
    "gc_booster", "gc_mode", "cp_interval", "dirty_nats_ratio", "discard_idle_interval", "gc_idle",
    "gc_idle_interval", "gc_max_sleep_time", "gc_min_sleep_time", "gc_no_gc_sleep_time", "gc_urgent",
    "gc_urgent_sleep_time", "gc_urgent_high_remaining", "donation_batch_min", "donation_batch_max",
    "donation_batch_pages", "idle_interval", "ram_thresh", "ipu_policy", "min_ipu_util",
    "min_fsync_blocks", "min_seq_blocks", "min_hot_blocks", "min_ssr_sections", "min_ssr_section",
    "reclaim_segments", "max_victim_search", "migration_granularity", "migration_window_granularity",
    "max_small_discards", "max_ordered_discard", "max_discard_request", "min_discard_issue_time",
    "mid_discard_issue_time", "max_discard_issue_time", "discard_granularity", "discard_io_aware",
    "discard_io_aware_gran", "discard_urgent_util", "batched_trim_sections", "trim_sections",
    "gc_remaining_trials", "gc_segment_mode", "gc_pin_file_thresh", "seq_file_ra_mul", "max_io_bytes",
    "data_io_flag", "node_io_flag", "max_roll_forward_node_blocks", "last_age_weight",
    "hot_data_age_threshold", "warm_data_age_threshold", "compress_watermark", "compress_percent",
    "reserved_segments", "reserved_pin_section", "max_read_extent_count", "blkzone_alloc_policy",
    "allocate_section_hint", "allocate_section_policy", "ckpt_thread_ioprio", "gc_no_zoned_gc_percent",
    "gc_boost_zoned_gc_percent", "gc_valid_thresh_ratio", "gc_boost_gc_greedy", "bggc_io_aware",
    "adjust_lock_priority", "lock_duration_priority", "critical_task_priority", "atgc_candidate_ratio",
    "atgc_candidate_count", "atgc_age_weight", "atgc_age_threshold", "atgc_enabled", "iostat_enable",
    "iostat_period_ms", "ra_nid_pages", "sec_fua_mode",
};

namespace {

// One value to write, with a second choice for kernels that refuse the first. For gc_urgent, "1"
// is tried first and "4" only when that write fails.
struct Aggressive {
  std::string_view name;
  std::string_view value;
  std::string_view fallback;  // empty: none
};

// In writing order: the urgent trio first, so that the kernel starts collecting at once.
constexpr Aggressive kAggressive[] = {
    {"gc_urgent_sleep_time", "0", "1"},
    {"gc_urgent_high_remaining", "0", ""},
    {"gc_urgent", "1", "4"},
    {"sec_fua_mode", "NONE", ""},
    {"donation_batch_max", "1024", ""},
    {"donation_batch_pages", "1024", "512"},
    {"donation_batch_min", "1024", "512"},
    {"ipu_policy", "0x1F", "0x10"},
    {"cp_interval", "600", "60"},
    {"gc_booster", "1", ""},
    {"gc_mode", "1", "0"},
    {"dirty_nats_ratio", "1", ""},
    {"discard_idle_interval", "1", ""},
    {"gc_idle", "2", "1"},
    {"gc_idle_interval", "1", ""},
    {"gc_max_sleep_time", "0", "1"},
    {"gc_min_sleep_time", "0", "1"},
    {"gc_no_gc_sleep_time", "0", "1"},
    {"idle_interval", "1", ""},
    {"min_ipu_util", "1", ""},
    {"min_fsync_blocks", "1", ""},
    {"min_seq_blocks", "1", ""},
    {"min_hot_blocks", "1", ""},
    {"min_ssr_sections", "10", ""},
    {"min_ssr_section", "10", ""},
    {"reclaim_segments", "1", ""},
    {"max_victim_search", "4096", ""},
    {"max_small_discards", "4294967295", "57714176"},
    {"max_discard_request", "4096", ""},
    {"min_discard_issue_time", "1", ""},
    {"mid_discard_issue_time", "1", ""},
    {"max_discard_issue_time", "1", ""},
    {"discard_granularity", "1", ""},
    {"discard_io_aware", "0", ""},
    {"discard_io_aware_gran", "1", ""},
    {"discard_urgent_util", "10", ""},
    {"batched_trim_sections", "4096", ""},
    {"trim_sections", "4096", ""},
    {"gc_remaining_trials", "0", ""},
    {"ckpt_thread_ioprio", "rt,0", ""},
    {"gc_no_zoned_gc_percent", "0", ""},
    {"gc_boost_zoned_gc_percent", "100", ""},
    {"gc_valid_thresh_ratio", "100", ""},
    {"gc_boost_gc_greedy", "1", ""},
    {"bggc_io_aware", "2", ""},
    {"atgc_candidate_ratio", "100", ""},
    {"atgc_candidate_count", "100", ""},
    {"atgc_age_weight", "0", ""},
    {"atgc_age_threshold", "0", ""},
    {"atgc_enabled", "0", ""},
    {"iostat_enable", "0", ""},
    {"ra_nid_pages", "16", ""},
    {"gc_segment_mode", "0", ""},
    {"gc_pin_file_thresh", "0", ""},
    {"seq_file_ra_mul", "2", ""},
    {"max_io_bytes", "0", ""},
    {"data_io_flag", "0", ""},
    {"node_io_flag", "0", ""},
    {"max_roll_forward_node_blocks", "0", ""},
    {"last_age_weight", "0", ""},
    {"hot_data_age_threshold", "1", ""},
    {"warm_data_age_threshold", "2", ""},
    {"compress_watermark", "1", ""},
    {"compress_percent", "1", ""},
    {"reserved_segments", "1", ""},
    {"reserved_pin_section", "1", ""},
    {"max_read_extent_count", "10240", ""},
    {"blkzone_alloc_policy", "2", ""},
    {"allocate_section_hint", "0", ""},
    {"allocate_section_policy", "0", ""},
    {"adjust_lock_priority", "63", ""},
    {"lock_duration_priority", "100", ""},
    {"critical_task_priority", "100", ""},
    {"iostat_period_ms", "1000", ""},
};
// These 74 rows and the 4 rows of kDescending make up the 78 names of kTunableNames, each in
// exactly one of the two tables. A new tunable changes this number or the other table, and
// kTunableCount too.
static_assert(std::size(kAggressive) == 74);

// Tunables whose accepted range differs between kernels: the largest value the kernel takes.
struct Descending {
  // The values must run from largest to smallest, because the first one accepted ends the search.
  // An initializer_list only refers to its elements; they last here because the table itself has
  // static lifetime.
  std::string_view name;
  std::initializer_list<std::string_view> values;
};
const Descending kDescending[] = {
    {"migration_granularity", {"512", "256", "128", "64", "32", "16", "8", "4", "2", "1"}},
    {"migration_window_granularity", {"512", "256", "128", "64", "32", "16", "8", "4", "2", "1"}},
    {"max_ordered_discard", {"512", "256", "128", "64", "32", "16", "8", "4", "2", "1"}},
    {"ram_thresh", {"64", "32", "16", "8", "4"}},
};

// Through the directory handle, else by full path; 0 or the errno of the last attempt.
int write_once(int node_fd, const std::string& node_dir, const std::string& n, std::string_view value) {
  const F2fsKernelOps& k = f2fs_kernel();
  // EBADF stands for "no handle" and leads straight to the path. A value refused through the
  // handle is tried by path as well, and that second answer is the one returned. The name is
  // appended to `node_dir` without a separator, so the directory must end in a slash.
  int err = node_fd >= 0 ? k.write_value(node_fd, n.c_str(), value) : EBADF;
  if (err != 0) err = k.write_value(AT_FDCWD, paths::host(node_dir + n).c_str(), value);
  return err;
}

// The kernel answers EAGAIN while it is busy with the value (a collection starting or ending).
int write_tunable(int node_fd, const std::string& node_dir, std::string_view name, std::string_view value) {
  const std::string n(name);
  // Starting from EAGAIN lets the loop make its first attempt. Any other result, success included,
  // ends it. The 20 ms pause comes before each repeat and not after the last attempt, so three
  // busy attempts cost about 40 ms.
  int err = EAGAIN;
  for (int i = 0; i < paths::kF2fsWriteTries && err == EAGAIN; ++i) {
    if (i > 0) {
      struct timespec pause {0, 20000000};
      nanosleep(&pause, nullptr);
    }
    err = write_once(node_fd, node_dir, n, value);
  }
  return err;
}

// Kernels that show a collection mode by name take only its number back: gc_urgent's own
// modes, and gc_segment_mode's index in the kernel's list of modes.
struct ModeName {
  std::string_view tunable;
  std::string_view name;
  std::string_view number;
};
// The same name has different numbers in the two files: GC_URGENT_HIGH is 1 for gc_urgent but 4
// for gc_segment_mode. A lookup therefore has to match the tunable as well as the name.
constexpr ModeName kModeNames[] = {
    {"gc_urgent", "GC_NORMAL", "0"},          {"gc_urgent", "GC_URGENT_HIGH", "1"},
    {"gc_urgent", "GC_URGENT_LOW", "2"},      {"gc_urgent", "GC_URGENT_MID", "3"},
    {"gc_segment_mode", "GC_NORMAL", "0"},    {"gc_segment_mode", "GC_IDLE_CB", "1"},
    {"gc_segment_mode", "GC_IDLE_GREEDY", "2"}, {"gc_segment_mode", "GC_IDLE_AT", "3"},
    {"gc_segment_mode", "GC_URGENT_HIGH", "4"}, {"gc_segment_mode", "GC_URGENT_LOW", "5"},
    {"gc_segment_mode", "GC_URGENT_MID", "6"},
};

// The value as the kernel takes it back, without the line feed.
std::string normalized(std::string_view tunable, std::string_view text) {
  const std::string_view v = trim(text);
  for (const ModeName& m : kModeNames)
    if (m.tunable == tunable && m.name == v) return std::string(m.number);
  return std::string(v);
}

// Falls back to the full path when there is no handle or the read through it fails, as the writes
// do. Nothing comes back only when both ways fail.
std::optional<std::string> read_tunable(int node_fd, const std::string& node_dir, const std::string& n) {
  std::optional<std::string> text = node_fd >= 0 ? read_sysfs_text_at(node_fd, n.c_str()) : std::nullopt;
  if (!text) text = read_sysfs_text_at(AT_FDCWD, paths::host(node_dir + n).c_str());
  return text;
}

}  // namespace

TunableTable& f2fs_tunables() {
  // Built on the first call and shared by every later one, so a new snapshot replaces the values
  // of the run before.
  static TunableTable table;
  return table;
}

// The pointer leads into this table's own slots, so its content changes with the next snapshot,
// load or clear. An unknown name gives null.
const TunableTable::Slot* TunableTable::find(std::string_view name) const {
  for (size_t i = 0; i < kTunableCount; ++i)
    if (kTunableNames[i] == name) return &slots_[i];
  return nullptr;
}

bool TunableTable::present(std::string_view name) const {
  const Slot* s = find(name);
  return s && s->present;
}

void TunableTable::snapshot(int node_fd, const std::string& node_dir) {
  for (size_t i = 0; i < kTunableCount; ++i) {
    Slot& s = slots_[i];
    // Emptied before the read, so that a tunable which no longer reads does not keep the value of
    // an earlier snapshot.
    s = {};
    const std::string n(kTunableNames[i]);
    std::optional<std::string> text = read_tunable(node_fd, node_dir, n);
    if (!text) continue;
    // For gc_urgent, "GC_URGENT_HIGH\n" becomes "1", differs from the trimmed text and is saved as
    // "1\n". For cp_interval, "60\n" becomes "60", matches, and the original text is kept.
    const std::string v = normalized(n, *text);
    // Keep the kernel's own text unless it is a name the kernel would refuse back.
    s.saved = v == trim(*text) ? std::move(*text) : v + "\n";
    s.present = true;
  }
  // Set even when no tunable could be read; a restore then finds no present slot and writes
  // nothing.
  valid_ = true;
}

void TunableTable::apply_aggressive(int node_fd, const std::string& node_dir) const {
  for (const Aggressive& a : kAggressive) {
    if (!present(a.name)) continue;
    const int err = write_tunable(node_fd, node_dir, a.name, a.value);
    // ENOENT means the file is gone, so a second value would not help. The result of the fallback
    // is dropped: a tunable that takes neither value simply keeps what it had.
    if (err != 0 && err != ENOENT && !a.fallback.empty()) write_tunable(node_fd, node_dir, a.name, a.fallback);
  }
  for (const Descending& d : kDescending) {
    if (!present(d.name)) continue;
    for (std::string_view v : d.values) {
      const int err = write_tunable(node_fd, node_dir, d.name, v);
      // On a kernel that takes at most 128, the writes of 512 and 256 fail, 128 is accepted and
      // the smaller values are not tried. A missing file ends the search at the first value.
      if (err == 0 || err == ENOENT) break;
    }
  }
}

std::vector<std::string> TunableTable::restore(int node_fd, const std::string& node_dir) const {
  std::vector<std::string> off;
  // Without a snapshot or a successful load the slots hold nothing to write, and the empty result
  // reads as "nothing off".
  if (!valid_) return off;
  // gc_urgent first: the kernel stops its urgent collection before the rest changes back.
  const Slot* urgent = find("gc_urgent");
  // Used without a null check because "gc_urgent" is in kTunableNames; find() would return null if
  // the name were taken out of that list.
  if (urgent->present) write_tunable(node_fd, node_dir, "gc_urgent", urgent->saved);
  for (size_t i = 0; i < kTunableCount; ++i)
    if (slots_[i].present && &slots_[i] != urgent)
      write_tunable(node_fd, node_dir, kTunableNames[i], slots_[i].saved);
  // Checked in a second pass, once all writes are done, so a value that a later write changed is
  // noticed too. What counts is the text read back, not the result of the write.
  for (size_t i = 0; i < kTunableCount; ++i) {
    if (!slots_[i].present) continue;
    const std::string n(kTunableNames[i]);
    std::optional<std::string> now = read_tunable(node_fd, node_dir, n);
    // Both sides are normalized because the kernel may show a name where a number was saved. A
    // tunable that no longer reads counts as not restored.
    if (!now || normalized(n, *now) != normalized(n, slots_[i].saved)) off.push_back(n);
  }
  return off;
}

// Trimming drops the line feed that sysfs text ends in, which would otherwise leave a blank line
// after each entry. load() adds it again: "60\n" is stored as "cp_interval=60" and comes back as
// "60\n".
std::string TunableTable::serialize() const {
  std::string out;
  for (size_t i = 0; i < kTunableCount; ++i)
    if (slots_[i].present)
      out.append(kTunableNames[i]).append("=").append(trim(slots_[i].saved)).append("\n");
  return out;
}

bool TunableTable::load(std::string_view text) {
  // Whatever the table held is dropped even when the text turns out to name no tunable, so a
  // failed load leaves it empty and invalid.
  clear();
  bool any = false;
  for_each_line(text, [&](std::string_view line, bool) {
    // Only the first '=' separates, so a value may contain more of them. Lines with an unknown
    // name are skipped, which lets the text carry other entries, and a repeated name keeps its
    // last value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    for (size_t i = 0; i < kTunableCount; ++i) {
      if (kTunableNames[i] != line.substr(0, eq)) continue;
      slots_[i].saved = std::string(line.substr(eq + 1)) + "\n";
      slots_[i].present = true;
      any = true;
    }
    return true;
  });
  valid_ = any;
  return any;
}

void TunableTable::clear() {
  slots_ = {};
  valid_ = false;
}

}  // namespace tidyd
