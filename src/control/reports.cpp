#include "control/reports.h"

namespace tidyd {

// Placeholder bodies until the report layer lands.
std::string report_full() { return "OK\n"; }
std::string report_disk_data() { return "OK\n"; }
std::string report_disk_all() { return "OK\n"; }
std::string report_storage_stats(std::string_view) { return "INVALID_ARGUMENT\n"; }
void invalidate_reports() {}

}  // namespace tidyd
