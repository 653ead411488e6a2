#include "core/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/command_runner.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr size_t kMaxInput = 262144;
// 64 MiB plus 8 KiB, the most that is buffered while one reply is still incomplete.
constexpr size_t kMaxReplyBuffer = 67117056;
// Limits each wait for the socket, not the whole session; any progress starts a new period.
constexpr int kWaitMs = 8000;

// Empty input and input over the limit both fail, so a request is never sent cut short.
bool read_stdin(std::string& in) {
  char buf[4096];
  while (true) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !in.empty();
    if (in.size() + static_cast<size_t>(n) > kMaxInput) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

int try_connect(int family, const sockaddr* addr, socklen_t len) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, addr, len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Tries the abstract socket, then the filesystem socket, then loopback TCP, and returns the first
// that connects. The caller owns the descriptor.
int connect_daemon() {
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  const std::string& name = paths::abstract_name();
  if (name.size() < 107) {
    std::memcpy(ua.sun_path + 1, name.data(), name.size());
    // An abstract name starts with a NUL, left here by the zeroed struct, and ends where the
    // length says. The length is therefore 2 for the family, 1 for the NUL and the name itself: 8
    // for a five-letter name. Counting trailing zeros would address a different socket.
    int fd = try_connect(AF_UNIX, reinterpret_cast<sockaddr*>(&ua), static_cast<socklen_t>(3 + name.size()));
    if (fd >= 0) return fd;
  }
  std::string path = paths::host(paths::kSocketPath);
  if (path.size() < 108) {
    sockaddr_un fa{};
    fa.sun_family = AF_UNIX;
    std::memcpy(fa.sun_path, path.data(), path.size());
    int fd = try_connect(AF_UNIX, reinterpret_cast<sockaddr*>(&fa), static_cast<socklen_t>(2 + path.size() + 1));
    if (fd >= 0) return fd;
  }
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_port = htons(paths::tcp_port());
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return try_connect(AF_INET, reinterpret_cast<sockaddr*>(&ta), sizeof ta);
}

bool wait_fd(int fd, short events, int ms = kWaitMs) {
  pollfd p{fd, events, 0};
  while (true) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_fully(int fd, std::string_view bytes, bool sock) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return where SIGPIPE would end the process.
    // Standard output may be a file or pipe, so it needs plain write.
    ssize_t n = sock ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                     : write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT)) continue;
    return false;
  }
  return true;
}

// Length of the first complete reply in `buf`: 0 when incomplete, -1 when it cannot be framed.
long long reply_length(std::string_view buf) {
  size_t eol = buf.find('\n');
  if (eol == std::string_view::npos) return 0;
  if (buf.compare(0, 8, "CONTENT ") == 0) {
    uint64_t n;
    if (!parse_length(buf.substr(8, eol - 8), n)) return -1;
    size_t total = eol + 1 + n;
    return buf.size() >= total ? static_cast<long long>(total) : 0;
  }
  return static_cast<long long>(eol + 1);
}

// Writes what is left in `buf`, then copies until the daemon closes. A receive error or a wait
// that times out also ends it normally; only failed output returns false.
bool drain_rest(int fd, std::string& buf) {
  char chunk[65536];
  while (true) {
    if (!buf.empty() && !write_fully(1, buf, false)) return false;
    buf.clear();
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLIN)) return true;
      continue;
    }
    if (n <= 0) return true;
    buf.assign(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int client_reply_wait_ms(std::string_view in) {
  for (size_t pos = 0; pos < in.size();) {
    size_t eol = std::min(in.find('\n', pos), in.size());
    std::string_view line = trim(in.substr(pos, eol - pos));
    if (line.starts_with("APPLY ") || line.starts_with("APPLY_CHECKED ")) return kInstallLimitMs + kWaitMs;
    pos = eol + 1;
  }
  return kWaitMs;
}

// An upload's body is skipped by its stated length, so lines inside it don't count. In "UPLOAD x
// 3\nabc" the line feed is at 10 and the next request starts at 10 + 1 + 3 = 14. Blank lines count
// for nothing, and a malformed UPLOAD line ends the count.
size_t count_client_requests(std::string_view in, bool* unterminated) {
  if (unterminated) *unterminated = false;
  if (in.compare(0, 14, "STORAGE_STATS ") == 0) return 1;
  size_t count = 0;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t eol = in.find('\n', pos);
    std::string_view line = in.substr(pos, eol == std::string_view::npos ? in.npos : eol - pos);
    if (line.compare(0, 7, "UPLOAD ") == 0) {
      size_t s1 = line.find(' ');
      size_t s2 = line.find(' ', s1 + 1);
      uint64_t n;
      if (eol == std::string_view::npos || s2 == std::string_view::npos || !parse_length(line.substr(s2 + 1), n)) break;
      ++count;
      pos = eol + 1 + n;
      continue;
    }
    if (!line.empty()) ++count;
    if (eol == std::string_view::npos) {
      if (unterminated && !line.empty()) *unterminated = true;
      break;
    }
    pos = eol + 1;
  }
  // Never 0, so the client waits for at least one reply even when no request was recognised.
  return count < 1 ? 1 : count;
}

int run_client() {
  std::string in;
  if (!read_stdin(in)) return 1;
  bool unterminated = false;
  const size_t awaited = count_client_requests(in, &unterminated);
  const int wait_ms = client_reply_wait_ms(in);
  // A last request without its line feed is counted, so it must also reach the daemon whole.
  if (unterminated) in.push_back('\n');
  Fd sock(connect_daemon());
  if (!sock) return 1;
  if (!write_fully(sock.get(), in, true)) return 1;
  shutdown(sock.get(), SHUT_WR);

  std::string buf;
  size_t printed = 0;
  char chunk[65536];
  while (printed < awaited) {
    long long len = reply_length(buf);
    if (len < 0) break;
    if (len > 0) {
      if (len == 1 && buf[0] == '\n') break;  // an empty reply ends the session
      if (!write_fully(1, std::string_view(buf).substr(0, static_cast<size_t>(len)), false)) return 1;
      buf.erase(0, static_cast<size_t>(len));
      ++printed;
      continue;
    }
    if (buf.size() >= kMaxReplyBuffer) break;
    ssize_t n = recv(sock.get(), chunk, std::min(sizeof chunk, kMaxReplyBuffer - buf.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(sock.get(), POLLIN, wait_ms)) break;
      continue;
    }
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Replies of several lines (reports, listings) look like several replies to the count above.
  // The daemon closes once every reply is out, so what follows until then belongs to them.
  if (printed == awaited && !drain_rest(sock.get(), buf)) return 1;
  return printed > 0 ? 0 : 1;
}

}  // namespace tidyd
