#include "memory/meminfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/paths.h"
#include "memory/memory_settings.h"

namespace tidyd {
namespace {

struct Source {
  std::mutex mu;  // the memory thread and the report share the descriptor
  Fd fd;
  std::function<bool(MemFigures&, bool)> test_source;
};

Source& source() {
  static Source s;
  return s;
}

// The decimal number after the label, clamped to int32 (a garbage value reads as 0).
int32_t number_after(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  long long v = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    v = v * 10 + (rest[i] - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

bool parse_meminfo(std::string_view text, MemFigures& out, bool want_swap) {
  struct Want {
    std::string_view label;
    int32_t* slot;
    bool found;
  } wants[] = {{"MemTotal:", &out.total, false},
               {"MemAvailable:", &out.available, false},
               {"SwapTotal:", &out.swap_total, !want_swap},
               {"SwapFree:", &out.swap_free, !want_swap}};
  int missing = want_swap ? 4 : 2;
  for_each_line(text, [&](std::string_view line, bool) {
    for (Want& w : wants) {
      if (w.found || line.substr(0, w.label.size()) != w.label) continue;
      *w.slot = number_after(line.substr(w.label.size()));
      w.found = true;
      --missing;
    }
    return missing > 0;
  });
  return missing == 0;
}

bool read_meminfo(MemFigures& out, bool want_swap) {
  Source& s = source();
  std::lock_guard lk(s.mu);
  if (s.test_source) return s.test_source(out, want_swap);
  if (!s.fd) s.fd.reset(open(paths::host(paths::kProcMeminfo).c_str(), O_RDONLY | O_CLOEXEC));
  if (!s.fd) return false;
  char buf[2048];
  size_t cap = want_swap ? 2047 : 511;
  ssize_t n = pread(s.fd.get(), buf, cap, 0);
  if (n <= 0) {
    s.fd.reset();  // the next read reopens
    return false;
  }
  return parse_meminfo(std::string_view(buf, static_cast<size_t>(n)), out, want_swap);
}

int used_percent(const MemFigures& m) {
  if (m.total <= 0) return -1;
  long long avail = m.available < 0 ? 0 : m.available > m.total ? m.total : m.available;
  return static_cast<int>(100 - avail * 100 / m.total);
}

std::string mem_avail_line() {
  MemFigures m;
  read_meminfo(m, true);  // a text without swap lines still has the first two figures
  if (m.total < 1) return {};
  std::string line = "MEM_AVAIL " + std::to_string(m.available) + " " + std::to_string(m.total);
  if (m.swap_total >= 1) line += " " + std::to_string(m.swap_free) + " " + std::to_string(m.swap_total);
  return line + "\n";
}

std::string memory_report_lines() {
  std::string text;
  if (read_file_capped(paths::kOptimizeSettings, text) != 0) return {};
  return parse_optimisation(text).memory_figures ? mem_avail_line() : std::string();
}

void meminfo_set_source_for_test(std::function<bool(MemFigures&, bool)> source_fn) {
  Source& s = source();
  std::lock_guard lk(s.mu);
  s.test_source = std::move(source_fn);
  s.fd.reset();
}

}  // namespace tidyd
