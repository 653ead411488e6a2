#include "control/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "notify/notifier.h"
#include "notify/package_index.h"
#include "control/protocol.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr long long kMs = 1000000LL;
constexpr long long kIdleEvictNs = 30000000000LL;

struct OpenError {
  const char* label = nullptr;
  int err = 0;
  bool tcp = false;
};

void report_open_error(const OpenError& e) {
  // An address in use is not logged here; open_listeners takes it into account when no listener
  // opens.
  if (e.err == EADDRINUSE) return;
  if (e.tcp)
    log_fmt("控制端口失败: %s errno=%d port=%u", e.label ? e.label : "unknown", e.err, paths::tcp_port());
  else
    log_fmt("控制端口失败: %s errno=%d", e.label ? e.label : "unknown", e.err);
}

int fail(OpenError& e, const char* label, int fd) {
  e.label = label;
  // errno is saved before close, which may change it. The fixed -1 lets callers return the result
  // of this function directly.
  e.err = errno;
  if (fd >= 0) close(fd);
  return -1;
}

int open_abstract(OpenError& e) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(e, "uds_socket", -1);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string& name = paths::abstract_name();
  // sun_path has 108 bytes and the first one must be zero for an abstract name, so names of up to
  // 106 bytes pass this test.
  if (name.size() >= 107) {
    errno = ENAMETOOLONG;
    return fail(e, "uds_name", fd);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Family, leading zero byte, name: a 5-byte name gives 8. Each counted byte is part of an
  // abstract name, so a terminating NUL must not be included.
  socklen_t len = static_cast<socklen_t>(2 + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail(e, "uds_bind", fd);
  if (listen(fd, 128) != 0) return fail(e, "uds_listen_abstract", fd);
  return fd;
}

void label_socket(const std::string& path) {
  // Tried in turn: the root managers' file types, then the generic socket type.
  static const char* const kLabels[] = {"u:object_r:ksu_file:s0", "u:object_r:magisk_file:s0",
                                        "u:object_r:socket_device:s0"};
  // The first label the system accepts stays. If none is accepted the socket keeps the label it
  // was created with, and opening goes on.
  for (const char* l : kLabels)
    if (lsetxattr(path.c_str(), "security.selinux", l, std::strlen(l) + 1, 0) == 0) return;
}

int open_filesystem(OpenError& e) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(e, "uds_socket", -1);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string path = paths::host(paths::kSocketPath);
  if (path.size() >= 108) {
    errno = ENAMETOOLONG;
    return fail(e, "uds_path", fd);
  }
  mkdir(paths::host(paths::kSocketDir).c_str(), 0755);
  // bind fails when the path exists, so a socket file left by an earlier run has to go first.
  unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(2 + path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail(e, "uds_bind", fd);
  // Connecting to a socket file needs write permission on it, which the umask may have taken away
  // at bind.
  if (chmod(path.c_str(), 0666) != 0) {
    // Called before unlink so that the errno it stores is the one from chmod.
    fail(e, "uds_chmod", fd);
    unlink(path.c_str());
    return -1;
  }
  label_socket(path);
  if (auto id = PackageIndex::companion_identity()) {
    // A failed change of owner is only logged; the socket stays in use with its present owner.
    if (chown(path.c_str(), id->uid, id->gid) != 0) {
      OpenError warn{"uds_owner_chown", errno, false};
      report_open_error(warn);
    }
  }
  // Listening comes last, so clients can't connect before mode, label and owner are settled.
  if (listen(fd, 128) != 0) {
    fail(e, "uds_listen_fs", fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

int open_tcp(OpenError& e) {
  // Set first, so that each failure below is logged with the port number.
  e.tcp = true;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(e, "socket", -1);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(paths::tcp_port());
  // Only processes on the device itself can reach this port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(e, "bind", fd);
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  if (listen(fd, 128) != 0) return fail(e, "listen", fd);
  return fd;
}

bool has_unread_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool wait_writable(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && !(p.revents & (POLLERR | POLLNVAL));
  }
}

// The limit covers the reply as a whole: 8 s above 65536 bytes, otherwise 2 s. Partial progress
// doesn't extend it.
long long reply_deadline(size_t len) { return mono_ns() + (len > 65536 ? 8000 : 2000) * kMs; }

}  // namespace

bool write_reply_detached(int fd, const std::string& reply) {
  const int wait_ms = reply.size() > 65536 ? 8000 : 2000;
  size_t off = 0;
  while (off < reply.size()) {
    // The descriptor is still non-blocking after detach_connection, so a full socket buffer is
    // waited out with poll. The time limit applies to each wait, not to the whole reply, and the
    // descriptor is left open on success and failure alike.
    ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(fd, wait_ms)) continue;
    return false;
  }
  return true;
}

bool ControlServer::open_listeners() {
  OpenError errs[3];
  listeners_[0] = open_abstract(errs[0]);
  listeners_[1] = open_filesystem(errs[1]);
  listeners_[2] = open_tcp(errs[2]);
  bool any = false, in_use = false;
  for (int i = 0; i < 3; ++i) {
    if (listeners_[i] >= 0 && !loop_.add(listeners_[i], EPOLLIN, *this)) {
      errs[i].label = i == 2 ? "epoll" : errs[i].label;
      errs[i].err = errno;
      close(listeners_[i]);
      listeners_[i] = -1;
      if (i == 1) unlink(paths::host(paths::kSocketPath).c_str());
    }
    if (listeners_[i] >= 0) {
      any = true;
    } else {
      if (errs[i].err == EADDRINUSE) in_use = true;
      report_open_error(errs[i]);
    }
  }
  if (any) return true;
  if (!in_use) {
    OpenError e{"listen", EADDRNOTAVAIL, true};
    report_open_error(e);
    Notifier::notify(paths::kControlUnavailableTitle, "控制端口不可用");
  }
  return false;
}

bool ControlServer::is_listener(int fd) const {
  for (int l : listeners_)
    if (l >= 0 && fd == l) return true;
  return false;
}

void ControlServer::on_ready(int fd, uint32_t events) {
  if (is_listener(fd)) {
    on_listener_ready(fd);
    return;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].fd == fd) {
      slots_[i].activity = ++counter_;
      on_connection_event(i, events);
      return;
    }
  }
}

void ControlServer::on_listener_ready(int lfd) {
  const bool tcp = lfd == listeners_[2];
  // At most eight connections are taken per event, so a burst of clients can't hold up the open
  // ones. Interrupted calls don't count towards the eight.
  for (int accepted = 0; accepted < 8;) {
    int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ++accepted;
    accept_one(cfd, tcp);
  }
}

void ControlServer::accept_one(int cfd, bool is_tcp) {
  long long uid = is_tcp ? peer_uid_tcp(cfd) : peer_uid_unix(cfd);
  int trust = kOrdinary;
  if (uid == 0) {
    trust = kTrusted;
  } else if (uid > 0) {
    auto id = PackageIndex::companion_identity();
    if (id && static_cast<long long>(id->uid) == uid) trust = kTrusted;
  }
  int slot = choose_slot(trust);
  if (slot < 0) {
    close(cfd);
    return;
  }
  if (slots_[slot].fd >= 0) close_connection(slot);
  if (is_tcp) {
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(cfd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(cfd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  uint64_t seq = ++counter_;
  if (!loop_.add(cfd, EPOLLIN | EPOLLRDHUP, *this)) {
    close(cfd);
    return;
  }
  ControlConnection& c = slots_[slot];
  reset(c);
  c.fd = cfd;
  c.trust = trust;
  c.activity = seq;
  c.is_tcp = is_tcp;
}

int ControlServer::choose_slot(int trust) {
  // A free slot is taken first; eviction is considered only when there is none.
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].fd < 0) return i;
  const long long now = mono_ns();
  int best = -1;
  for (int i = 0; i < kSlots; ++i) {
    const ControlConnection& c = slots_[i];
    bool candidate = false;
    // A connection of lower trust may be evicted even in the middle of a request or reply; one of
    // higher trust may not.
    if (c.trust < trust) {
      candidate = true;
    } else if (c.trust == trust) {
      // Between equals, only an idle connection gives way: no queued reply, nothing unread in the
      // socket, and no partial request unless it has stood still for 30 seconds.
      bool idle_input = c.size() == c.consumed || now - c.last_partial >= kIdleEvictNs;
      candidate = c.deadline == 0 && idle_input && !has_unread_input(c.fd);
    }
    if (!candidate) continue;
    // The lowest trust goes first, and among equals the one whose last event is oldest. With no
    // candidate the result stays -1 and accept_one drops the newcomer.
    if (best < 0 || c.trust < slots_[best].trust ||
        (c.trust == slots_[best].trust && c.activity < slots_[best].activity))
      best = i;
  }
  return best;
}

void ControlServer::reset_input(ControlConnection& c) {
  c.fill = 0;
  c.consumed = 0;
  c.large.release();
  c.large_in_use = false;
  c.expected = 0;
  c.expected_known = false;
  c.searched = 0;
  c.last_partial = 0;
}

void ControlServer::reset(ControlConnection& c) {
  c.fd = -1;
  std::string().swap(c.out);
  c.out_sent = 0;
  c.deadline = 0;
  c.want_out = false;
  c.eof = false;
  reset_input(c);
}

void ControlServer::want_output(int slot, bool on) {
  ControlConnection& c = slots_[slot];
  if (c.want_out == on) return;
  c.want_out = on;
  loop_.modify(c.fd, on ? EPOLLOUT : EPOLLIN | EPOLLRDHUP);
}

void ControlServer::close_connection(int slot) {
  ControlConnection& c = slots_[slot];
  if (c.fd < 0) return;
  loop_.remove(c.fd);
  shutdown(c.fd, SHUT_RDWR);
  close(c.fd);
  reset(c);
}

int ControlServer::detach_connection(int slot) {
  ControlConnection& c = slots_[slot];
  int fd = c.fd;
  loop_.remove(fd);
  reset(c);
  return fd;
}

void ControlServer::close_all() {
  for (int i = 0; i < kSlots; ++i) close_connection(i);
  for (int& l : listeners_) {
    if (l >= 0) close(l);
    l = -1;
  }
}

long long ControlServer::next_deadline_ns() {
  long long nearest = 0;
  for (const ControlConnection& c : slots_)
    if (c.fd >= 0 && c.deadline != 0 && (nearest == 0 || c.deadline < nearest)) nearest = c.deadline;
  return nearest;
}

void ControlServer::on_deadline(long long now) {
  for (int i = 0; i < kSlots; ++i)
    if (slots_[i].fd >= 0 && slots_[i].deadline != 0 && slots_[i].deadline <= now) close_connection(i);
}

// Writes what the batch's replies left unwritten. False on a failed write; true when all is out
// or the rest waits for the socket (the reply deadline then runs).
bool ControlServer::flush_output(int slot) {
  ControlConnection& c = slots_[slot];
  while (c.out_sent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (c.deadline == 0) c.deadline = reply_deadline(c.out.size() - c.out_sent);
      want_output(slot, true);
      return true;
    }
    return false;
  }
  // A small buffer is kept for the next batch; a large reply's memory goes back at once.
  if (c.out.capacity() > kKeptOutput) std::string().swap(c.out);
  else c.out.clear();
  c.out_sent = 0;
  c.deadline = 0;
  want_output(slot, false);
  return true;
}

void ControlServer::on_connection_event(int slot, uint32_t events) {
  ControlConnection& c = slots_[slot];
  const bool pending = c.deadline != 0;
  if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && (!(events & EPOLLIN) || pending)) {
    close_connection(slot);
    return;
  }
  if (pending) {
    if (!flush_output(slot)) {
      close_connection(slot);
      return;
    }
    if (c.deadline != 0) return;
    if (c.eof) {
      close_connection(slot);
      return;
    }
    // Requests that waited behind the written replies.
    if (!process_input(slot)) return;
  }
  if (events & EPOLLIN) read_input(slot);
}

// Where the next read goes: the inline bytes while they suffice, else the spill buffer grown by
// up to 64 KiB (never past the request limit or a known request length). Null: over the limit.
char* ControlServer::read_target(ControlConnection& c, size_t& room) {
  if (!c.large_in_use && c.fill < kSmallInput && !(c.expected_known && c.expected > kSmallInput)) {
    room = kSmallInput - c.fill;
    return c.small + c.fill;
  }
  if (!c.large_in_use) {
    if (!c.large.resize(c.fill)) return nullptr;
    std::memcpy(c.large.data(), c.small, c.fill);
    c.large_in_use = true;
  }
  size_t limit = kMaxRequest;
  if (c.expected_known && c.expected < limit) limit = static_cast<size_t>(c.expected);
  const size_t have = c.large.size();
  room = have < limit ? std::min<size_t>(65536, limit - have) : 0;
  if (room == 0 || !c.large.resize(have + room)) return nullptr;
  return c.large.data() + have;
}

void ControlServer::read_input(int slot) {
  ControlConnection& c = slots_[slot];
  size_t room = 0;
  char* dst = read_target(c, room);
  if (!dst) {
    // A request that does not end within the limit is malformed.
    close_connection(slot);
    return;
  }
  ssize_t n;
  do {
    n = read(c.fd, dst, room);
  } while (n < 0 && errno == EINTR);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  if (c.large_in_use) c.large.resize(c.large.size() - room + got);
  else c.fill += static_cast<uint32_t>(got);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    // Peer closed or failed: answer what is complete, then close once the replies are out.
    c.eof = true;
    process_input(slot);
    return;
  }
  if (c.trust == kOrdinary && c.size() - c.consumed >= kOrdinaryInputCap) {
    close_connection(slot);
    return;
  }
  process_input(slot);
}

// Keeps the unanswered tail at the start of the buffer; the spill buffer goes once it is empty.
void ControlServer::compact_input(ControlConnection& c) {
  const size_t left = c.size() - c.consumed;
  if (left == 0) {
    reset_input(c);
  } else if (c.large_in_use) {
    c.large.erase_front(c.consumed);
  } else {
    std::memmove(c.small, c.small + c.consumed, left);
    c.fill = static_cast<uint32_t>(left);
  }
  c.consumed = 0;
}

// Answers every complete request in the buffer, gathering the replies for one write. Before a
// request that closes the connection or hands it to a worker, the replies so far go out first.
// False when the connection was closed or handed on.
bool ControlServer::process_input(int slot) {
  ControlConnection& c = slots_[slot];
  bool progressed = false, close_now = false;
  while (c.deadline == 0 && c.consumed < c.size()) {
    std::string_view rest(c.data() + c.consumed, c.size() - c.consumed);
    uint64_t total = 0;
    bool known = false;
    const Frame f = frame_request(rest, total, known, c.searched);
    if (f == Frame::Incomplete) {
      c.expected_known = known;
      c.expected = known ? total : 0;
      c.searched = known ? 0 : rest.size();
      c.last_partial = mono_ns();
      break;
    }
    const std::string_view req = rest.substr(0, f == Frame::Complete ? static_cast<size_t>(total) : 0);
    Outcome o = f == Frame::Complete ? route_request(req, c.trust) : Outcome{Outcome::Close, {}};
    if (o.kind != Outcome::Reply) {
      // Routing these has no effect, so the request is simply routed again once the replies are out.
      if (c.out_sent < c.out.size() && (!flush_output(slot) || c.deadline != 0)) {
        close_now = c.deadline == 0;
        break;
      }
      if (o.kind == Outcome::Detach) {
        std::string copy(req);
        start_worker(detach_connection(slot), copy);
        return false;
      }
      close_now = true;  // malformed or unknown
      break;
    }
    c.out += o.reply;
    c.consumed += static_cast<uint32_t>(total);
    c.expected_known = false;
    c.expected = 0;
    c.searched = 0;
    progressed = true;
    if (o.close_after) {
      c.eof = true;  // one request, one response: nothing after it is read
      break;
    }
  }
  if (progressed) compact_input(c);
  if (close_now || !flush_output(slot) || (c.eof && c.deadline == 0)) {
    close_connection(slot);
    return false;
  }
  return true;
}

}  // namespace tidyd
