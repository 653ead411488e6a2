// One warm-up of a process: its code mappings, merged per file and offset, asked back into memory.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidyd {

struct WarmRange {
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t offset = 0;
  char path[384] = {};
};

class WarmRanges {
 public:
  static constexpr int kMax = 64;
  // One line of a maps file; code mappings are kept, the same file at the same offset once.
  void add_maps_line(std::string_view line);
  int count() const { return count_; }
  uint64_t total() const { return total_; }
  const WarmRange& operator[](int i) const { return ranges_[i]; }

 private:
  static constexpr int kSlots = 128;
  int find_or_insert(uint64_t offset, std::string_view path, bool& inserted);
  WarmRange ranges_[kMax];
  int count_ = 0;
  uint64_t total_ = 0;
  int16_t slots_[kSlots] = {};  // index + 1 into ranges_, 0 = free
};

// What counts as code: compiled code, dex, APKs and the shared libraries of a "/lib/" directory.
bool is_code_path(std::string_view path);

struct WarmUpResult {
  int ranges = 0;
  uint64_t total_bytes = 0;
  int saved_ms = 0;
  bool madvised = false;    // process_madvise took every range
  bool read_ahead = false;  // the readahead fallback ran
};

// The code ranges of `pid`, from its maps file; false when the file cannot be read or belongs to
// another uid than `uid` (any managed uid when `uid` is 0). Sets `owner` to the file's owner.
bool read_code_ranges(int pid, int uid, WarmRanges& out, int& owner);

// Milliseconds of stall the warm-up is taken to save.
int estimate_saved_ms(int ranges, uint64_t total_bytes);

// Warms the code mappings of `pid` (owned by the managed uid `uid`, or any managed uid when
// `uid` is 0) and adds the result to the statistics. False when nothing could be warmed.
bool warm_up_process(int pid, int uid, WarmUpResult& out);

// Test seam: the process_madvise call (nullptr restores the system call).
using ProcessMadviseFn = long (*)(int pidfd, const iovec* iov, size_t n, int advice);
void warmup_set_madvise_for_test(ProcessMadviseFn fn);

}  // namespace tidyd
