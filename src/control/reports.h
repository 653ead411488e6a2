// Status and disk reports for the control protocol, with their short-lived caches.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tidyd {

std::string report_full();                                   // REPORT and GET of the report path
std::string report_disk_data();                              // DISK_DATA
std::string report_disk_all();                               // DISK_ALL
std::string report_storage_stats(std::string_view request);  // the whole "STORAGE_STATS n\n..." request
// Drops every cached report; called after each setting or file change.
void invalidate_reports();

// A section of the full report that another subsystem contributes (registered from src/daemon/,
// before the loop starts): whole lines ending in "\n", or nothing. Sections follow the disk lines
// in the order registered; a name registered again is ignored.
void register_report_section(std::string_view name, std::function<std::string()> lines);

// Test seams: the monotonic clock of the 2 s caches, and dropping every cache (disk texts too)
// and every registered section.
void reports_set_clock_for_test(long long (*clock_ns)());
void reports_reset_for_test();

}  // namespace tidyd
