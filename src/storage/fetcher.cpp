#include "storage/fetcher.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/command_runner.h"
#include "core/paths.h"

namespace tidyd {
namespace {

using namespace paths;

constexpr size_t kMaxPathLength = 4096;
constexpr size_t kMaxSearchDirLength = 4091;  // room for "/wget" below 4096

std::atomic<long long (*)()> g_clock{nullptr};
std::atomic<int> g_limit{kFetchLimitSeconds};

struct Verdict {
  bool has = false;
  Reach reach = Reach::None;
  long long taken = 0;
};
std::mutex g_verdict_mu;  // the cached verdict
std::mutex g_probe_mu;    // one probe at a time
Verdict g_verdict;

long long boot_seconds() {
  if (auto fn = g_clock.load()) return fn();
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec;
}

bool verdict_valid(const Verdict& v, long long now) {
  if (!v.has || v.taken > now) return false;
  long long age = now - v.taken;
  switch (v.reach) {
    case Reach::Reachable: return age <= 30;
    case Reach::Unreachable: return age <= 60;
    case Reach::None: return age < 16;
  }
  return false;
}

// An executable, non-empty regular file.
bool candidate(std::string_view device_path) {
  if (device_path.empty() || device_path[0] != '/') return false;
  std::string h = paths::host(device_path);
  struct stat st;
  return access(h.c_str(), X_OK) == 0 && stat(h.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool multi_call(std::string_view program) {
  size_t slash = program.rfind('/');
  return program.substr(slash == std::string_view::npos ? 0 : slash + 1) == kMultiCallName;
}

// `name` in each directory of the search path.
template <class F>
bool each_in_search_path(std::string_view name, size_t max_dir, F&& fn) {
  const char* env = std::getenv(std::string(kSearchPathEnv).c_str());
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (d.empty() || d.size() >= max_dir) continue;
    std::string p = std::string(d) + "/" + std::string(name);
    if (p.size() >= kMaxPathLength || !candidate(p)) continue;
    if (fn(p)) return true;
  }
  return false;
}

Argv program_argv(const std::string& program, std::string_view applet) {
  Argv a{program};
  if (multi_call(program)) a.emplace_back(applet);
  return a;
}

void add_curl_base(Argv& a) {
  for (const char* s : {"-f", "-sSL", "--retry", "0", "--connect-timeout", "2", "--max-time", "6"}) a.emplace_back(s);
}

// One attempt: exit 0 and at least one rule.
bool attempt(const std::string& program, const Argv& argv, bool search, RuleList& list) {
  std::string out;
  if (!run_timed(program, argv, search, out, kFetchCap, g_limit.load())) return false;
  RuleList got;
  add_rules(got, out);
  got.text = std::move(out);
  if (got.empty()) return false;
  list = std::move(got);
  return true;
}

bool fetch_with_curl(const std::string& curl, RuleList& list) {
  for (size_t i = 0; i < std::size(kWyyAddresses); ++i) {
    Argv a = program_argv(curl, kCurlName);
    add_curl_base(a);
    if (i == 9) a.insert(a.end(), {"--ipv4", "--http1.1"});
    if (i == 7) a.insert(a.end(), {"-H", std::string(kWyyRawHeader)});
    a.emplace_back(kWyyAddresses[i]);
    if (attempt(curl, a, false, list)) return true;
  }
  return false;
}

bool fetch_with_searched_curl(RuleList& list) {
  const size_t order[3] = {7, 9, 0};
  for (size_t i : order) {
    Argv a{std::string(kCurlName)};
    add_curl_base(a);
    if (i == 7) a.insert(a.end(), {"--ipv4", "--http1.1", "-H", std::string(kWyyRawHeader)});
    a.emplace_back(kWyyAddresses[i]);
    if (attempt(std::string(kCurlName), a, true, list)) return true;
  }
  return false;
}

bool fetch_with_wget(RuleList& list) {
  auto one = [&](const std::string& wget) {
    Argv a = program_argv(wget, kWgetName);
    for (const char* s : {"-q", "--timeout=6", "--tries=1", "-O", "-"}) a.emplace_back(s);
    a.emplace_back(kWyyAddresses[9]);
    return attempt(wget, a, false, list);
  };
  for (std::string_view w : kWgetLocations)
    if (candidate(w) && one(std::string(w))) return true;
  return each_in_search_path(kWgetName, kMaxSearchDirLength, one);
}

RuleList builtin_rules() {
  RuleList list;
  for (std::string_view r : kWyyBuiltinRules) {
    if (r.empty()) continue;
    list.text.append(r).append("\n");
  }
  add_rules(list, list.text);
  return list;
}

// The service answered: reachable; the program ran but got no answer: unreachable; nothing ran
// (or it was killed at the limit): no verdict.
// curl prints the status code it got ("000": none); wget -S prints the server's response lines.
Reach probe_run(const std::string& program, const Argv& argv, bool wget) {
  std::string out;
  bool ok = run_timed(program, argv, false, out, 4096, g_limit.load());
  if (wget ? out.find("HTTP/") != std::string::npos : ok && !out.starts_with("000")) return Reach::Reachable;
  return out.empty() ? Reach::None : Reach::Unreachable;
}

Reach probe_with_curl(const std::string& curl) {
  for (std::string_view addr : kProbeAddresses) {
    Argv a = program_argv(curl, kCurlName);
    a.insert(a.end(), {"-s", "-o", std::string(kNullDevice)});
    for (const char* s : {"-w", "%{http_code}", "--connect-timeout", "2", "--max-time", "4"})
      a.emplace_back(s);
    a.emplace_back(addr);
    Reach r = probe_run(curl, a, false);
    if (r != Reach::None) return r;
  }
  return Reach::None;
}

Reach probe_with_wget() {
  Reach r = Reach::None;
  auto one = [&](const std::string& wget) {
    Argv a = program_argv(wget, kWgetName);
    for (const char* s : {"-S", "--spider", "--timeout=4", "--tries=1"}) a.emplace_back(s);
    a.emplace_back(kProbeAddresses[0]);
    r = probe_run(wget, a, true);
    return r != Reach::None;
  };
  for (std::string_view w : kWgetLocations)
    if (candidate(w) && one(std::string(w))) return r;
  each_in_search_path(kWgetName, kMaxSearchDirLength, one);
  return r;
}

}  // namespace

void add_rules(RuleList& list, std::string_view text) {
  // Spans count from the start of list.text, which `text` is (or will be moved into).
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t len = end - pos;
    if (len > 0 && text[pos + len - 1] == '\r') --len;
    if (len > 0) list.spans.emplace_back(pos, len);
    pos = end + 1;
  }
}

bool rule_link(std::string_view rule, std::string_view& link) {
  if (rule.empty() || rule[0] == '0') return false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!rule.empty() && blank(rule.front())) rule.remove_prefix(1);
  while (!rule.empty() && blank(rule.back())) rule.remove_suffix(1);
  link = rule;
  return !rule.empty();
}

std::string Fetcher::locate_curl() {
  const char* env = std::getenv(std::string(kCurlEnv).c_str());
  std::string chosen = env ? env : "";
  if (!chosen.empty() && candidate(chosen)) return chosen;
  for (std::string_view c : kCurlLocations)
    if (c != chosen && candidate(c)) return std::string(c);
  std::string found;
  each_in_search_path(kCurlName, kMaxPathLength, [&](const std::string& p) {
    found = p;
    return true;
  });
  return found;
}

RuleList Fetcher::fetch_rules(bool skip_download) {
  RuleList list;
  if (skip_download) return builtin_rules();
  std::string curl = locate_curl();
  bool ok = curl.empty() ? fetch_with_searched_curl(list) || fetch_with_wget(list)
                         : fetch_with_curl(curl, list) || fetch_with_wget(list);
  return ok ? list : builtin_rules();
}

ProbeResult Fetcher::probe() {
  auto result = [](Reach r) { return ProbeResult{r, r == Reach::None}; };
  {
    std::lock_guard l(g_verdict_mu);
    if (verdict_valid(g_verdict, boot_seconds())) return result(g_verdict.reach);
  }
  std::lock_guard probing(g_probe_mu);
  {
    std::lock_guard l(g_verdict_mu);
    if (verdict_valid(g_verdict, boot_seconds())) return result(g_verdict.reach);
  }
  Reach r = Reach::None;
  std::string curl = locate_curl();
  if (!curl.empty()) r = probe_with_curl(curl);
  if (r == Reach::None) r = probe_with_wget();
  std::lock_guard l(g_verdict_mu);
  g_verdict = {true, r, boot_seconds()};
  return result(r);
}

void fetcher_set_clock_for_test(long long (*fn)()) { g_clock.store(fn); }
void fetcher_reset_for_test() {
  std::lock_guard l(g_verdict_mu);
  g_verdict = {};
}
void fetcher_set_time_limit_for_test(int seconds) { g_limit.store(seconds > 0 ? seconds : kFetchLimitSeconds); }

}  // namespace tidyd
