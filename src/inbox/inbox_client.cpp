#include "inbox/inbox_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fd.h"
#include "core/fileio.h"
#include "core/paths.h"

namespace tidyd::inbox {
namespace {

constexpr size_t kRequestBuffer = 1280;
constexpr size_t kAnswerBuffer = 4096;
constexpr int kConnectTimeoutMs = 2500;
constexpr int kUserTimeoutMs = 15000;
constexpr int kKeepIdle = 300, kKeepInterval = 30, kKeepCount = 3;
constexpr int kLongPollSeconds = 86430;  // a long poll may stay open for a day

std::mutex g_mu;
int g_receive_timeout = kLongPollSeconds;
std::function<std::vector<std::string>()> g_resolver;
std::vector<std::string> g_attempts;

enum class Step { Answered, ConnectFailed, PinMismatch, NoTls, Failed };

struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

bool make_peer(std::string_view address, int port, Peer& p) {
  std::string a(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&p.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.addr);
  if (inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    p.len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    p.len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool same_peer(const Peer& want, const sockaddr_storage& got, socklen_t len) {
  if (len != want.len || got.ss_family != want.addr.ss_family) return false;
  if (got.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&got);
    auto* b = reinterpret_cast<const sockaddr_in*>(&want.addr);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&got);
  auto* b = reinterpret_cast<const sockaddr_in6*>(&want.addr);
  return a->sin6_port == b->sin6_port && memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

void set_int(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

bool connect_within(int fd, const Peer& p) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&p.addr), p.len) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd w{fd, POLLOUT, 0};
    int n;
    while ((n = poll(&w, 1, kConnectTimeoutMs)) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t el = sizeof err;
    if (n != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return false;
  }
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&got), &gl) == 0 && same_peer(p, got, gl);
}

// The whole answer has come when the headers are there and the body has its Content-Length.
bool complete(std::string_view got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = got.substr(0, end);
  for (size_t pos = 0; pos < head.size();) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? head.npos : eol - pos);
    if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
      uint64_t n = 0;
      return parse_length(trim(line.substr(15)), n) && got.size() - end - 4 >= n;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 2;
  }
  return false;
}

int status_of(std::string_view answer) {
  if (answer.substr(0, 5) != "HTTP/") return 0;
  size_t sp = answer.find(' ');
  if (sp == std::string_view::npos) return 0;
  int status = 0;
  for (size_t i = sp + 1; i < answer.size() && answer[i] >= '0' && answer[i] <= '9' && status < 1000; ++i)
    status = status * 10 + (answer[i] - '0');
  return status;
}

bool captive_portal(std::string_view body) {
  return (!body.empty() && body[0] == '<') || body.find("<html") != body.npos ||
         body.find("<!DOCTYPE") != body.npos || body.find("<!doctype") != body.npos;
}

Step exchange(const Service& s, std::string_view address, int port, std::string_view request, Answer& out) {
  {
    std::lock_guard lk(g_mu);
    g_attempts.push_back(std::string(address) + ":" + std::to_string(port));
  }
  Peer peer;
  if (!make_peer(address, port, peer)) return Step::ConnectFailed;
  Fd fd(socket(peer.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Step::ConnectFailed;
  set_int(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  set_int(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdle);
  set_int(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepInterval);
  set_int(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
  set_int(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
  if (!connect_within(fd.get(), peer)) return Step::ConnectFailed;
  // From here the socket blocks, bounded by the receive and send time-outs.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  set_int(fd.get(), IPPROTO_TCP, TCP_QUICKACK, 1);
  timeval tv{};
  {
    std::lock_guard lk(g_mu);
    tv.tv_sec = g_receive_timeout;
  }
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::unique_ptr<TlsSession> tls;
  if (port == 443 || port == 8443 || (s.extra_tls_port && port == s.extra_tls_port)) {
    if (!tls_available()) return Step::NoTls;
    TlsResult r = TlsSession::connect(fd.get(), s.host, s.pin, tls);
    if (r == TlsResult::PinMismatch) return Step::PinMismatch;
    if (r != TlsResult::Ok) return Step::Failed;
  }
  if (tls ? !tls->write_all(request) : !write_all(fd.get(), request)) return Step::Failed;
  std::string got;
  got.reserve(kAnswerBuffer);
  char buf[kAnswerBuffer];
  while (got.size() < kAnswerBuffer && !complete(got)) {
    long n = tls ? tls->read(buf, kAnswerBuffer - got.size())
                 : ::read(fd.get(), buf, kAnswerBuffer - got.size());
    if (n < 0 && !tls && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  out.status = status_of(got);
  size_t body = got.find("\r\n\r\n");
  out.body = body == std::string::npos ? std::string() : got.substr(body + 4);
  if (out.status == 0 || out.status == 429 || out.status >= 500 || captive_portal(out.body)) {
    out.status = 0;
    return Step::Failed;
  }
  return Step::Answered;
}

std::vector<std::string> resolve_discovery_name() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  std::string name(paths::kNat64DiscoveryName);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN];
    auto* a = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

bool parse_pin(std::string_view hex, Digest& out) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

int env_int(const char* name, int def) {
  const char* v = getenv(name);
  int n = 0;
  return v && parse_int32(v, n) && n > 0 && n < 65536 ? n : def;
}

}  // namespace

Service service_from_settings() {
  Service s;
  s.host = std::string(paths::kInboxHost);
  const char* addr = getenv("TIDYD_INBOX_ADDRESS");
  s.address = addr && *addr ? addr : std::string(paths::kInboxAddress);
  s.port = env_int("TIDYD_INBOX_PORT", paths::kInboxPort);
  s.path = std::string(paths::kInboxPath);
  s.extra_header = std::string(paths::kInboxExtraHeader);
  const char* pin = getenv("TIDYD_INBOX_PIN");
  if (!pin || !parse_pin(pin, s.pin)) parse_pin(paths::kInboxPin, s.pin);
  s.extra_tls_port = env_int("TIDYD_INBOX_TLS_PORT", 0);
  return s;
}

std::vector<int> ports_to_try(int configured) {
  int p = configured > 0 ? configured : 443;
  std::vector<int> out{p, p == 443 ? 8443 : 443};
  if (p != 443 && p != 8443) out.push_back(8443);
  return out;
}

std::vector<std::string> nat64_addresses(const std::vector<std::string>& discovered, std::string_view ipv4) {
  in_addr v4{};
  std::string v4s(ipv4);
  if (inet_pton(AF_INET, v4s.c_str(), &v4) != 1) return {};
  const auto* four = reinterpret_cast<const uint8_t*>(&v4.s_addr);
  // Where the embedded IPv4 address sits for each prefix length (the octet 8 stays zero).
  static const int kPlaces[][4] = {{12, 13, 14, 15}, {9, 10, 11, 12}, {7, 9, 10, 11},
                                   {6, 7, 9, 10},    {5, 6, 7, 9},     {4, 5, 6, 7}};
  std::vector<std::string> out;
  for (const std::string& d : discovered) {
    in6_addr a{};
    if (inet_pton(AF_INET6, d.c_str(), &a) != 1) continue;
    for (const auto& at : kPlaces) {
      const uint8_t wk[4] = {a.s6_addr[at[0]], a.s6_addr[at[1]], a.s6_addr[at[2]], a.s6_addr[at[3]]};
      if (!(wk[0] == 192 && wk[1] == 0 && wk[2] == 0 && (wk[3] == 170 || wk[3] == 171))) continue;
      in6_addr s = a;
      for (int i = at[0]; i < 16; ++i) s.s6_addr[i] = 0;  // the suffix after the prefix is zero
      for (int k = 0; k < 4; ++k) s.s6_addr[at[k]] = four[k];
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &s, text, sizeof text) &&
          std::find(out.begin(), out.end(), text) == out.end())
        out.emplace_back(text);
      break;
    }
  }
  return out;
}

Answer inbox_request(const Service& s, std::string_view id, std::string_view seen) {
  Answer out;
  std::string request = "GET " + s.path + std::string(id) + "&replies=1&wait=1&seen=" + std::string(seen) +
                        " HTTP/1.1\r\nHost: " + s.host + "\r\n" + s.extra_header + "\r\nConnection: close\r\n\r\n";
  if (request.size() > kRequestBuffer) return out;
  in_addr probe{};
  const bool ipv4 = inet_pton(AF_INET, s.address.c_str(), &probe) == 1;
  for (int port : ports_to_try(s.port)) {
    Step st = exchange(s, s.address, port, request, out);
    if (st == Step::ConnectFailed && ipv4) {
      std::function<std::vector<std::string>()> resolver;
      {
        std::lock_guard lk(g_mu);
        resolver = g_resolver;
      }
      for (const std::string& a : nat64_addresses(resolver ? resolver() : resolve_discovery_name(), s.address)) {
        st = exchange(s, a, port, request, out);
        if (st != Step::ConnectFailed) break;
      }
    }
    if (st == Step::Answered) return out;
    if (st == Step::PinMismatch) {
      out = Answer{};
      out.pin_mismatch = true;
      return out;
    }
    if (st == Step::NoTls) {
      out = Answer{};
      out.no_tls = true;
      return out;
    }
  }
  out = Answer{};
  return out;
}

void set_receive_timeout_for_test(int seconds) {
  std::lock_guard lk(g_mu);
  g_receive_timeout = seconds > 0 ? seconds : kLongPollSeconds;
}

void set_nat64_resolver_for_test(std::function<std::vector<std::string>()> resolver) {
  std::lock_guard lk(g_mu);
  g_resolver = std::move(resolver);
}

std::vector<std::string> attempts_for_test() {
  std::lock_guard lk(g_mu);
  return g_attempts;
}

void clear_attempts_for_test() {
  std::lock_guard lk(g_mu);
  g_attempts.clear();
}

}  // namespace tidyd::inbox
