// Status and disk reports for the control protocol, with their short-lived caches.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

std::string report_full();                                   // REPORT and GET of the report path
std::string report_disk_data();                              // DISK_DATA
std::string report_disk_all();                               // DISK_ALL
std::string report_storage_stats(std::string_view request);  // the whole "STORAGE_STATS n\n..." request
// Drops every cached report; called after each setting or file change.
void invalidate_reports();

// Lines the memory subsystem contributes to the full report (it is no dependency of this
// library). The hook returns whole lines ending in "\n", or nothing; until it is set the report
// leaves the memory line out.
struct ReportHooks {
  // "MEM_AVAIL ..." from /proc/meminfo; asked only while "可用运存" is on.
  std::string (*memory_line)() = nullptr;
};
void set_report_hooks(const ReportHooks& hooks);

// Test seams: the monotonic clock of the 2 s caches, and dropping every cache (disk texts too).
void reports_set_clock_for_test(long long (*clock_ns)());
void reports_reset_for_test();

}  // namespace tidyd
