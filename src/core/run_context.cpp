#include "core/run_context.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/command_runner.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {

constexpr size_t kRunIdMax = 95;
constexpr size_t kProgressCap = 6144;
constexpr size_t kMessageMax = 2048;
constexpr size_t kEventIdMax = 191;
constexpr size_t kTitleMax = 127;
constexpr size_t kTextMax = 8191;
// One nanosecond short of a second: with the strict comparison in run_context_on_log, a gap of
// exactly 1'000'000'000 passes.
constexpr long long kProgressGapNs = 999'999'999;

struct RunContext {
  std::string run_id;
  std::string title;
  long long start_ns = 0;
  long long last_event_ns = 0;
  RunContext* prev = nullptr;
  bool finished = false;
  size_t progress_len = 0;
  char progress[kProgressCap];
};

namespace {

thread_local RunContext* t_current = nullptr;
std::atomic<long long (*)()> g_clock{nullptr};
std::atomic<int> g_events_in_flight{0};

long long now_ns() {
  long long (*c)() = g_clock.load(std::memory_order_acquire);
  return c ? c() : mono_ns();
}

// Length of the longest prefix of `s` of at most `max` bytes that ends on a character boundary.
size_t utf8_prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character and moves back. With two three-byte characters and max 4, s[4] is a continuation
  // byte and s[3] a lead byte, so the result is 3.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

void cut_utf8(std::string& s, size_t max) { s.resize(utf8_prefix(s, max)); }

enum class EventKind { Started, Progress, Finished };

std::string event_text(const RunContext& c, EventKind kind, int status, long long now) {
  if (kind == EventKind::Started) return std::string(paths::kEventStartedText);
  std::string text(kind == EventKind::Progress ? paths::kEventProgressPhrase
                   : status == 0               ? paths::kEventSuccessPhrase
                                               : paths::kEventFailurePhrase);
  const long long elapsed = now - c.start_ns;
  if (elapsed < 1'000'000'000) {
    text += paths::kEventUnderSecond;
  } else {
    text += std::to_string(elapsed / 1'000'000'000);
    text += paths::kEventSecondsUnit;
  }
  std::string_view lines(c.progress, c.progress_len);
  if (!lines.empty() && lines.back() == '\n') lines.remove_suffix(1);
  if (!lines.empty()) {
    text += '\n';
    text += lines;
  }
  cut_utf8(text, kTextMax);
  return text;
}

// One broadcast per event, from a detached thread, so that a slow activity manager never holds up
// the task; the thread owns the argument texts.
void send_event(const RunContext& c, EventKind kind, int status) {
  if (!notifications_enabled()) return;
  const long long now = now_ns();
  std::string_view word = kind == EventKind::Started    ? paths::kEventStarted
                          : kind == EventKind::Progress ? paths::kEventProgress
                          : status == 0                 ? paths::kEventSucceeded
                                                        : paths::kEventFailed;
  std::string id(word);
  id += ':';
  id += std::to_string(now);
  id += ':';
  id += c.run_id;
  cut_utf8(id, kEventIdMax);
  std::string title = c.title;
  cut_utf8(title, kTitleMax);
  // The same flags as the notifier's: a force-stopped app still hears its tasks' events.
  Argv argv{std::string(paths::kAm), "broadcast", "--user", "0", "-f", std::string(paths::kBroadcastFlags), "-n",
            std::string(paths::kCompanionReceiver), "-a", std::string(paths::kActionTaskEvent),
            "--es", std::string(paths::kEventExtraId), std::move(id),
            "--es", std::string(paths::kEventExtraTitle), std::move(title),
            "--es", std::string(paths::kEventExtraText), event_text(c, kind, status, now)};
  g_events_in_flight.fetch_add(1);
  try {
    std::thread([argv = std::move(argv)] {
      run_quiet(paths::kAm, argv);
      g_events_in_flight.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::exception&) {
    g_events_in_flight.fetch_sub(1);  // no thread, no event
  }
}

void append_progress(RunContext& c, std::string_view message) {
  const size_t n = utf8_prefix(message, kMessageMax);
  // Drop the oldest whole lines until the new one fits.
  while (c.progress_len > 0 && c.progress_len + n + 2 > kProgressCap) {
    // With 5000 bytes held and n at 2048, 7050 exceeds 6144, so leading lines go until at least
    // 906 bytes are dropped. An emptied buffer has room for any message, as n is at most 2048.
    const void* nl = std::memchr(c.progress, '\n', c.progress_len);
    if (!nl) {
      c.progress_len = 0;
      break;
    }
    const size_t drop = static_cast<const char*>(nl) - c.progress + 1;
    std::memmove(c.progress, c.progress + drop, c.progress_len - drop);
    c.progress_len -= drop;
  }
  std::memcpy(c.progress + c.progress_len, message.data(), n);
  c.progress[c.progress_len + n] = '\n';
  c.progress_len += n + 1;
}

}  // namespace

void run_context_on_log(std::string_view message) {
  RunContext* c = t_current;
  if (!c) return;
  append_progress(*c, message);
  const long long now = now_ns();
  if (now - c->last_event_ns > kProgressGapNs) {
    c->last_event_ns = now;
    send_event(*c, EventKind::Progress, 0);
  }
}

TaskRunScope::TaskRunScope(std::string_view task_id, std::string_view display_name)
    : ctx_(std::make_unique<RunContext>()) {
  RunContext& c = *ctx_;
  // Counting the start as the last event holds back progress events for the run's first second.
  c.start_ns = c.last_event_ns = now_ns();
  char id[kRunIdMax + 1];
  const char sep = paths::kRunIdSeparator;
  // Gives for example tidyd-1234-5000-compile; snprintf cuts the whole at 95 bytes, so an overlong
  // task id loses its end.
  std::snprintf(id, sizeof id, "%.*s%c%d%c%lld%c%.*s", static_cast<int>(paths::kRunIdPrefix.size()),
                paths::kRunIdPrefix.data(), sep, static_cast<int>(getpid()), sep, c.start_ns, sep,
                static_cast<int>(task_id.size()), task_id.data());
  c.run_id = id;
  c.title = display_name;
  // Keeps the enclosing run, which finish puts back; until then logged lines go to the inner run
  // alone.
  c.prev = t_current;
  t_current = &c;
  send_event(c, EventKind::Started, 0);
}

void TaskRunScope::finish(int status) {
  RunContext& c = *ctx_;
  if (c.finished) return;
  // Set before sending, so that the destructor's finish(-1) does nothing after an explicit finish
  // and a successful run is not also reported as failed.
  c.finished = true;
  if (t_current == &c) t_current = c.prev;
  send_event(c, EventKind::Finished, status);
}

TaskRunScope::~TaskRunScope() {
  try {
    finish(-1);
  } catch (...) {
    // Unwinding from a task: nothing more to report.
  }
}

std::string_view current_run_id() { return t_current ? std::string_view(t_current->run_id) : ""; }

// The view points into the live buffer; the next line logged on this thread can shift its bytes,
// so copy what must last.
std::string_view current_run_progress() {
  return t_current ? std::string_view(t_current->progress, t_current->progress_len) : "";
}

int task_events_in_flight() { return g_events_in_flight.load(std::memory_order_acquire); }

void run_context_set_clock_for_test(long long (*clock)()) {
  g_clock.store(clock, std::memory_order_release);
}

}  // namespace tidyd
