// The cleaning report of a run: what was in use before and after, the count, the elapsed time;
// one log line, the statistics of freed space and a notification.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

struct CleaningReport {
  long long used_before = 0;  // MiB
  std::string title;
  long long started = 0;      // monotonic seconds
  int count = -1;             // -1: the report shows no count
};

void report_begin(CleaningReport& r, std::string_view title);
void report_set_count(CleaningReport& r, int count);
void report_end(CleaningReport& r);

// Used MiB of the data partition minus what the recycle bin holds (never negative).
long long in_use_mib();

// Test seam: the in-use measure (null: the real one).
void set_in_use_probe_for_test(long long (*probe)());

}  // namespace tidyd
