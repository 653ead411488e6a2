// Downloads the published link list of the wyy task with the device's own curl or wget (no HTTP
// code of ours), and a cached probe of whether the network answers at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidyd {

// The rules of one list: views (start, length) into `text`, in list order.
struct RuleList {
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;
  size_t size() const { return spans.size(); }
  bool empty() const { return spans.empty(); }
  std::string_view rule(size_t i) const { return std::string_view(text).substr(spans[i].first, spans[i].second); }
};

// Appends every non-empty line of `text` (one "\r" at its end removed) to the list.
void add_rules(RuleList& list, std::string_view text);

// The link of a valid rule (it does not begin with "0" and something is left after trimming).
bool rule_link(std::string_view rule, std::string_view& link);

enum class Reach : int { None = 0, Unreachable = 1, Reachable = 2 };

struct ProbeResult {
  Reach verdict = Reach::None;
  bool skip_download = true;  // no program could be asked: a download would fail too
};

struct Fetcher {
  // With `skip_download`, or when no attempt yields a rule, the built-in rules.
  static RuleList fetch_rules(bool skip_download);
  // The curl program to use, or "" when there is none.
  static std::string locate_curl();
  static ProbeResult probe();
};

// Test seams: the boot-time clock in seconds (null: the real one), forgetting the cached
// verdict, and the time limit of every download or probe run.
void fetcher_set_clock_for_test(long long (*boot_seconds)());
void fetcher_reset_for_test();
void fetcher_set_time_limit_for_test(int seconds);

}  // namespace tidyd
