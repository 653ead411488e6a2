#include "storage/clean_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include "notify/notifier.h"
#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/stats.h"
#include "storage/recycle_domain.h"

namespace tidyd {
namespace {

std::atomic<long long (*)()> g_probe{nullptr};

// Allocated bytes of a tree, links not followed, without recursion.
unsigned long long tree_bytes(std::string_view device_dir) {
  Fd top(open_dir_at(AT_FDCWD, paths::host(device_dir).c_str(), false));
  if (!top) return 0;
  struct stat st;
  // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks are 4096
  // bytes.
  unsigned long long total = fstat(top.get(), &st) == 0 ? st.st_blocks * 512ull : 0;
  std::vector<Fd> stack;
  stack.push_back(std::move(top));
  auto buf = std::make_unique<char[]>(16384);
  while (!stack.empty()) {
    // The descriptor is moved out of the stack first, because pushing children may reallocate the
    // vector; it also stays open while they are opened relative to it.
    Fd dir = std::move(stack.back());
    stack.pop_back();
    DirReader reader(dir.get(), buf.get(), 16384);
    for (DirEntry e; reader.next(e);) {
      if (fstatat(dir.get(), e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      total += st.st_blocks * 512ull;
      if (S_ISDIR(st.st_mode)) {
        Fd child(open_dir_at(dir.get(), e.name, true));
        if (child) stack.push_back(std::move(child));
      }
    }
  }
  return total;
}

long long mono_seconds() {
  long long ns = mono_ns();
  return ns > 0 ? ns / 1000000000LL : 0;
}

}  // namespace

void set_in_use_probe_for_test(long long (*probe)()) { g_probe.store(probe); }

long long in_use_mib() {
  if (auto p = g_probe.load()) return p();
  struct statfs fs;
  if (statfs(paths::host(paths::kUsageFs).c_str(), &fs) != 0) return 0;
  long long used = static_cast<long long>((static_cast<unsigned long long>(fs.f_bsize) *
                                           (fs.f_blocks - fs.f_bfree)) >> 20);
  unsigned long long kept = 0;
  for (const std::string& store : recycle::existing_stores()) kept += tree_bytes(store);
  long long bin = static_cast<long long>(kept / 1048576ull);
  return used > bin ? used - bin : 0;
}

void report_begin(CleaningReport& r, std::string_view title) {
  r.used_before = in_use_mib();
  r.title.assign(title);
  r.started = mono_seconds();
  r.count = -1;
}

void report_set_count(CleaningReport& r, int count) { r.count = count; }

void report_end(CleaningReport& r) {
  // Other writers can make this negative; the statistics then stay untouched, but the summary
  // still receives the figure.
  long long freed = r.used_before - in_use_mib();
  if (freed >= 1) {
    int f = freed > INT_MAX ? INT_MAX : static_cast<int>(freed);
    std::vector<int> now = stats_add({{"neicun", f}, {"td_neicun", f}});
    if (now.size() == 2) {
      summary_set({{"清理内存", std::to_string(now[0])}, {"今日清理", std::to_string(now[1])}});
    }
  }
  long long elapsed = mono_seconds() - r.started;
  // mono_seconds gives 0 when the clock reads nothing usable, so a start of 500 could yield -500.
  if (elapsed < 0) elapsed = 0;
  std::string body;
  format_clean_summary(body, r.count, static_cast<double>(freed), static_cast<double>(elapsed));
  std::string line;
  line.append(paths::kReportLogLead).append(r.title).append(paths::kReportLogMiddle).append(body);
  log_line(line);
  std::string text(paths::kReportNotifyLead);
  text.append(body);
  Notifier::notify_async(r.title, text);
}

}  // namespace tidyd
