// The daemon's three Markdown logs. One entry point, `log_line`; the message text picks the file.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

enum class LogFile { Main, Error, Feature };
enum class LogWhich { Main, Feature, Error, All };

// Which file a message goes to (the routing alone, for tests and callers that want to know).
LogFile log_route(std::string_view message);

// Stamps, routes and appends one line (at most 1023 bytes with its line feed). Never fails
// visibly. Callable from any thread. Also feeds the live progress buffer of the calling thread's
// task run, when it has one.
void log_line(std::string_view message);

// Formats like printf and logs the result.
void log_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Empties the feature log once it holds 10,240 bytes or more.
void feature_log_trim();

// Truncates the chosen log(s); false (errno kept) when a truncation fails.
bool clear_log(LogWhich which);

// Appends "<count> 个项目, <GB> GB (<MB> MB), 耗时 <s> s" (count left out when negative).
void format_clean_summary(std::string& out, long long count, double megabytes, double seconds);

// Local time "MM-DD HH:MM:SS" (14 characters) of a wall-clock second, with the UTC offset taken
// once per process.
std::string local_timestamp(long long wall_seconds);
// The UTC offset in seconds, taken once per process.
int utc_offset_seconds();

// Test seam: close and forget the open descriptors, the feature log size, the one-time rename and
// the UTC offset (after a test changes the simulated root or the time zone).
void log_reset_for_test();

}  // namespace tidyd
