#include "control/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "control/control_server.h"
#include "control/file_table.h"
#include "control/http.h"
#include "notify/package_index.h"
#include "control/protocol_hooks.h"
#include "control/reports.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/loop_request.h"
#include "core/paths.h"
#include "core/settings.h"

namespace tidyd {
namespace {

std::atomic<bool> g_worker_busy{false};
std::atomic<uint64_t> g_inbox_requests{0};

bool starts_with(std::string_view s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The length field of a payload request ("WORD n\n" or "WORD name n\n"), field `index` (1 or 2).
Frame frame_payload(std::string_view buf, int blanks_before_len, uint64_t& total, bool& known) {
  size_t eol = buf.find('\n');
  if (eol == std::string_view::npos) return buf.size() >= kMaxRequest ? Frame::Malformed : Frame::Incomplete;
  std::string_view line = buf.substr(0, eol);
  size_t pos = 0;
  for (int i = 0; i < blanks_before_len; ++i) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return Frame::Malformed;
    ++pos;
  }
  uint64_t n = 0;
  if (!parse_length(line.substr(pos), n)) return Frame::Malformed;
  if (n > kMaxRequest || eol + 1 + n > kMaxRequest) return Frame::Malformed;
  total = eol + 1 + n;
  known = true;
  return buf.size() >= total ? Frame::Complete : Frame::Incomplete;
}

bool iequals_prefix(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char a = line[i], b = word[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Frame frame_http(std::string_view buf, uint64_t& total, bool& known) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return buf.size() >= kMaxRequest ? Frame::Malformed : Frame::Incomplete;
  uint64_t head = end + 4;
  uint64_t body = 0;
  std::string_view headers = buf.substr(0, end);
  size_t pos = headers.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t next = headers.find("\r\n", start);
    std::string_view h = headers.substr(start, next == std::string_view::npos ? headers.npos : next - start);
    if (iequals_prefix(h, "Content-Length:")) {
      if (!parse_length(trim(h.substr(15)), body)) return Frame::Malformed;
      break;
    }
    pos = next;
  }
  if (body > kMaxRequest || head + body > kMaxRequest) return Frame::Malformed;
  total = head + body;
  known = true;
  return buf.size() >= total ? Frame::Complete : Frame::Incomplete;
}

std::string run_log(std::string_view arg) {
  LogWhich which;
  if (arg.empty()) which = LogWhich::All;
  else if (arg == "clean" || arg == "log.md") which = LogWhich::Main;
  else if (arg == "feature" || arg == "feature.log") which = LogWhich::Feature;
  else if (arg == "crash" || arg == "crash.md") which = LogWhich::Error;
  else return "INVALID_TASK\n";
  // A failed truncation is no success: the caller hears the task word refused.
  return clear_log(which) ? "QUEUED\n" : "INVALID_TASK\n";
}

std::string set_reply(std::string_view arg) {
  size_t sp = arg.find(' ');
  if (sp == std::string_view::npos) return "INVALID_SET\n";
  std::string_view key = trim(arg.substr(0, sp));
  std::string_view value = trim(arg.substr(sp + 1));
  if (!validate_main_setting(key, value)) return "INVALID_SET\n";
  {
    std::lock_guard<std::mutex> lock(config_lock());
    if (!config_set(paths::kMainSettings, key, value)) return "INVALID_SET\n";
  }
  if (unsigned bits = main_setting_requests(key)) post_loop_request(bits);
  invalidate_reports();
  return "UPDATED\n";
}

// Words matched by prefix take their argument after one blank.
bool word_arg(std::string_view line, std::string_view word, std::string_view& arg) {
  if (line.size() <= word.size() || !starts_with(line, word) || line[word.size()] != ' ') return false;
  arg = trim(line.substr(word.size() + 1));
  return true;
}

bool is_worker_command(std::string_view line) {
  // A module install can take tens of seconds: it runs beside the loop, like the other slow rows.
  std::string_view arg;
  return line == "PACKAGE_STATES" || line == "APP_KERNEL_LIST" || starts_with(line, "APP_KERNEL_SET ") ||
         word_arg(line, "APPLY", arg) || word_arg(line, "APPLY_CHECKED", arg);
}

std::string call(const std::function<std::string()>& f) { return f ? f() : std::string(); }
std::string call(const std::function<std::string(std::string_view)>& f, std::string_view a) {
  return f ? f(a) : std::string();
}

}  // namespace

ProtocolHooks& protocol_hooks() {
  static ProtocolHooks h;
  return h;
}

bool is_http_request(std::string_view req) {
  return starts_with(req, "GET /") || starts_with(req, "OPTIONS ") || starts_with(req, "POST /");
}

Frame frame_request(std::string_view buf, uint64_t& total, bool& known) {
  known = false;
  total = 0;
  if (is_http_request(buf)) return frame_http(buf, total, known);
  if (starts_with(buf, "STORAGE_STATS ")) return frame_payload(buf, 1, total, known);
  if (starts_with(buf, "UPLOAD ")) return frame_payload(buf, 2, total, known);
  size_t eol = buf.find('\n');
  if (eol == std::string_view::npos) return buf.size() >= kMaxRequest ? Frame::Malformed : Frame::Incomplete;
  total = eol + 1;
  known = true;
  return Frame::Complete;
}

Outcome route_request(std::string_view request, int trust) {
  const bool payload = starts_with(request, "STORAGE_STATS ") || starts_with(request, "UPLOAD ");
  const bool http = is_http_request(request);
  std::string_view line = (payload || http) ? request : trim(request);
  // Blank lines are no requests: the client counts none for them, so none is answered.
  if (!payload && !http && line.empty()) return {Outcome::Reply, {}};
  if (trust != kTrusted) {
    std::string_view t = trim(request);
    bool allowed = !payload && !http &&
                   (t == "PING" || t == "STATUS" || t == "DISK_DATA" || t == "DISK_ALL" || t == "DISK_BOTH" ||
                    t == "F2FS_COUNTS");
    if (!allowed) return {Outcome::Reply, "TUN_DENIED\n"};
  }
  if (http) return {Outcome::Reply, http_response(request)};
  if (starts_with(request, "STORAGE_STATS ") || is_worker_command(line)) return {Outcome::Detach, {}};
  // The listing is answered even when it has no line: an empty schedule is no unknown command.
  if (line == "SCHEDULE_NEXT") return {Outcome::Reply, call(protocol_hooks().schedule_listing)};
  std::string reply = dispatch_command(request, false);
  if (reply.empty()) return {Outcome::Close, {}};
  return {Outcome::Reply, std::move(reply)};
}

std::string dispatch(std::string_view request) { return dispatch_command(request, true); }

// `framed`: the reply goes into a string for the HTTP front or a worker, where the report texts
// carry their length; on a connection they are written as they are.
std::string dispatch_command(std::string_view request, bool framed) {
  const ProtocolHooks& h = protocol_hooks();
  auto content = [framed](std::string text) {
    if (!framed || text.empty()) return text;
    return "CONTENT " + std::to_string(text.size()) + "\n" + text;
  };
  if (starts_with(request, "STORAGE_STATS ")) return report_storage_stats(request);
  if (starts_with(request, "UPLOAD ")) return upload_reply(request);
  std::string_view line = trim(request);
  std::string_view arg;
  if (line == "SCHEDULE_NEXT") return call(h.schedule_listing);
  if (line == "REPORT") return content(call(h.report));
  if (line == "PING" || line == "STATUS") return "PONG\n";
  if (line == "INBOX") {
    g_inbox_requests.fetch_add(1);
    if (h.start_inbox) h.start_inbox();
    return "OK\n";
  }
  if (line == "DISK_DATA") return call(h.disk_data);
  if (line == "DISK_ALL") return call(h.disk_all);
  if (line == "DISK_BOTH") return h.disk_data && h.disk_all ? content(h.disk_data() + h.disk_all()) : std::string();
  if (line == "F2FS_COUNTS") return call(h.f2fs_counts);
  if (word_arg(line, "READ_FILES", arg)) return read_files_reply(arg);
  if (word_arg(line, "READ_FILE", arg)) return read_file_reply(arg);
  if (word_arg(line, "APPLY", arg)) return call(h.apply, arg);
  if (word_arg(line, "APPLY_CHECKED", arg)) return call(h.apply_checked, arg);
  if (word_arg(line, "RUN", arg)) {
    if (arg == "log") return run_log({});
    if (starts_with(arg, "log") && arg.size() > 3 && (arg[3] == ' ' || arg[3] == '\t')) return run_log(trim(arg.substr(3)));
    return h.run_task ? h.run_task(arg) : std::string("INVALID_TASK\n");
  }
  if (line == "RUN_ALL") return call(h.run_all);
  if (line == "STOP") return call(h.stop);
  if (line == "PACKAGE_STATES") return PackageIndex::package_states();
  if (line == "APP_KERNEL_LIST") return call(h.app_kernel_list);
  if (word_arg(line, "APP_KERNEL_SET", arg)) return call(h.app_kernel_set, arg);
  if (line == "RECYCLE") return call(h.recycle_list);
  if (word_arg(line, "RECYCLE_RESTORE", arg)) return call(h.recycle_restore, arg);
  if (word_arg(line, "RECYCLE_PURGE", arg)) return call(h.recycle_purge, arg);
  if (word_arg(line, "SET", arg)) return set_reply(arg);
  if (word_arg(line, "SECTION_SET", arg)) return call(h.section_set, arg);
  return {};
}

uint64_t inbox_requests() { return g_inbox_requests.load(); }

void start_worker(int fd, std::string_view request) {
  auto finish = [](int s) {
    shutdown(s, SHUT_RDWR);
    close(s);
  };
  bool expected = false;
  if (!g_worker_busy.compare_exchange_strong(expected, true)) {
    write_reply_detached(fd, "BUSY\n");
    finish(fd);
    return;
  }
  if (request.size() >= kMaxRequest) {
    write_reply_detached(fd, "INVALID_ARGUMENT\n");
    finish(fd);
    g_worker_busy.store(false);
    return;
  }
  try {
    std::thread([fd, finish, copy = std::string(request)] {
      std::string reply;
      try {
        reply = dispatch(copy);
      } catch (...) {
        reply = "FAIL WORKER\n";
      }
      write_reply_detached(fd, reply);
      finish(fd);
      g_worker_busy.store(false);
    }).detach();
  } catch (...) {
    write_reply_detached(fd, "FAIL WORKER\n");
    finish(fd);
    g_worker_busy.store(false);
  }
}

}  // namespace tidyd
