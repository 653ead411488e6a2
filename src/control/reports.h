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

}  // namespace tidyd
