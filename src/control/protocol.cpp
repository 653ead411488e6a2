#include "control/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "control/command_table.h"
#include "control/control_server.h"
#include "control/http.h"
#include "core/fileio.h"

namespace tidyd {
namespace {

std::atomic<bool> g_worker_busy{false};

// A line request: everything up to and including the first line feed.
Frame frame_line(std::string_view buf, uint64_t& total, bool& known, size_t searched) {
  size_t eol = buf.find('\n', searched);
  if (eol == std::string_view::npos) return buf.size() >= kMaxRequest ? Frame::Malformed : Frame::Incomplete;
  total = eol + 1;
  known = true;
  return Frame::Complete;
}

// "WORD f1 ... n\n" + n bytes, the length after `length_field` blanks. A line without the length
// field is a plain line, for its handler to refuse.
Frame frame_payload(std::string_view buf, int length_field, uint64_t& total, bool& known, size_t searched) {
  size_t eol = buf.find('\n', searched);
  if (eol == std::string_view::npos) return buf.size() >= kMaxRequest ? Frame::Malformed : Frame::Incomplete;
  std::string_view line = buf.substr(0, eol);
  size_t pos = 0;
  for (int i = 0; i < length_field; ++i) {
    pos = line.find(' ', pos);
    if (pos == std::string_view::npos) return frame_line(buf, total, known, eol);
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

Frame frame_http(std::string_view buf, uint64_t& total, bool& known, size_t searched) {
  size_t end = buf.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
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

// An HTTP request carrying a command runs where that command's row runs.
bool runs_on_worker(const CommandRow& row, std::string_view request) {
  if (row.runs == Runs::Worker) return true;
  if (row.match != Match::Prefix) return false;
  std::optional<std::string_view> body = http_command_body(request);
  std::string_view arg;
  const CommandRow* inner = body ? find_command(*body, arg) : nullptr;
  return inner && inner->match != Match::Prefix && inner->runs == Runs::Worker;
}

// The reply a worker writes: the HTTP response for an HTTP request, else the command's reply.
std::string worker_reply(std::string_view request) {
  std::string_view arg;
  const CommandRow* row = find_command(request, arg);
  if (row && row->match == Match::Prefix) return row->handler(arg);
  return dispatch(request);
}

}  // namespace

Frame frame_request(std::string_view buf, uint64_t& total, bool& known, size_t searched) {
  known = false;
  total = 0;
  searched = std::min(searched, buf.size());
  if (const CommandRow* r = find_framed_row(buf)) {
    if (r->match == Match::Prefix) return frame_http(buf, total, known, searched);
    return frame_payload(buf, r->length_field, total, known, searched);
  }
  return frame_line(buf, total, known, searched);
}

Outcome route_request(std::string_view request, int trust) {
  std::string_view arg;
  const CommandRow* row = find_command(request, arg);
  // Blank lines are no requests: the client counts none for them, so none is answered.
  if (!row && trim(request).empty()) return {Outcome::Reply, {}};
  if (trust != kTrusted && (!row || row->peer != Peer::Any)) return {Outcome::Reply, "TUN_DENIED\n"};
  if (!row) return {Outcome::Close, {}};
  if (runs_on_worker(*row, request)) return {Outcome::Detach, {}};
  Outcome o{Outcome::Reply, row->handler(arg)};
  o.close_after = row->match == Match::Prefix && !o.reply.empty();
  return o;
}

std::string dispatch(std::string_view request) {
  std::string_view arg;
  const CommandRow* row = find_command(request, arg);
  if (!row || row->match == Match::Prefix) return {};
  std::string text = row->handler(arg);
  if (!row->report || text.empty()) return text;
  return "CONTENT " + std::to_string(text.size()) + "\n" + text;
}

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
        reply = worker_reply(copy);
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
