// The memory figures of /proc/meminfo, read through one kept descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tidyd {

struct MemFigures {  // kB, as the kernel gives them
  int32_t total = 0;
  int32_t available = 0;
  int32_t swap_total = 0;
  int32_t swap_free = 0;
};

// True when MemTotal and MemAvailable (and, with `want_swap`, both swap figures) were found.
bool read_meminfo(MemFigures& out, bool want_swap);

// Parses a meminfo text (the reader's own step, exposed for tests).
bool parse_meminfo(std::string_view text, MemFigures& out, bool want_swap);

// 100 - min(available, total) * 100 / total; -1 without a positive total.
int used_percent(const MemFigures& m);

// The status report's "MEM_AVAIL ..." line, or "" when the figures cannot be read.
std::string mem_avail_line();

// The memory section of the status report: the MEM_AVAIL line while "可用运存" is on, else "".
std::string memory_report_lines();

// Test seam: figures chosen by the test instead of the file (nullptr restores the file).
void meminfo_set_source_for_test(std::function<bool(MemFigures&, bool)> source);

}  // namespace tidyd
