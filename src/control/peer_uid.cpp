// Who is on the other end of a control connection.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/control_server.h"
#include "core/fd.h"
#include "core/paths.h"

namespace tidyd {
namespace {

// The connection as seen from this end. Both lookups search for the peer's own socket, on which
// the two sides are swapped.
struct TcpPair {
  uint32_t peer_addr, local_addr;  // network order, as stored in the socket address
  uint16_t peer_port, local_port;  // network order
};

// Asks the kernel's socket diagnostics for the uid of the peer's socket; -1 when there is no
// usable answer. `v6` looks for the same IPv4 connection held by an IPv6 socket.
long long diag_query(const TcpPair& p, bool v6) {
  Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = v6 ? AF_INET6 : AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_ESTABLISHED;
  // The peer's port is the source here, since the wanted uid belongs to the peer's socket and not
  // to ours.
  req.r.id.idiag_sport = p.peer_port;
  req.r.id.idiag_dport = p.local_port;
  if (v6) {
    // An IPv4 address inside IPv6 is written ::ffff:a.b.c.d: two zero words, 0xFFFF, then the
    // address itself.
    req.r.id.idiag_src[2] = htonl(0xFFFF);
    req.r.id.idiag_src[3] = p.peer_addr;
    req.r.id.idiag_dst[2] = htonl(0xFFFF);
    req.r.id.idiag_dst[3] = p.local_addr;
  } else {
    req.r.id.idiag_src[0] = p.peer_addr;
    req.r.id.idiag_dst[0] = p.local_addr;
  }
  // No cookie is known for the peer's socket; this value tells the kernel not to compare one.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return -1;

  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
  // The answer is normally there at once. If not, one wait of 20 ms bounds the time this lookup
  // can hold up the caller.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd pf{nl.get(), POLLIN, 0};
    if (poll(&pf, 1, 20) <= 0) return -1;
    n = recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
  }
  if (n <= 0) return -1;
  for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    // An error answer from the kernel has another message type, so it is skipped and the function
    // ends with -1.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // Inode 0 means that no open file stands behind the socket any more. The uid reported for it
    // can be 0, which would pass for root.
    if (m->idiag_family != req.r.sdiag_family || m->idiag_state != TCP_ESTABLISHED || m->idiag_inode == 0) continue;
    if (m->id.idiag_sport != p.peer_port || m->id.idiag_dport != p.local_port) continue;
    // Ports alone do not identify a connection, so both addresses of the answer are compared with
    // the request too.
    if (std::memcmp(m->id.idiag_src, req.r.id.idiag_src, sizeof m->id.idiag_src) != 0 ||
        std::memcmp(m->id.idiag_dst, req.r.id.idiag_dst, sizeof m->id.idiag_dst) != 0)
      continue;
    return m->idiag_uid;
  }
  return -1;
}

// The same search in the kernel's text tables, line by line until the first match; -1 when the
// table cannot be opened or has no such connection.
long long proc_net_scan(const TcpPair& p, bool v6) {
  FILE* f = std::fopen(paths::host(v6 ? "/proc/net/tcp6" : "/proc/net/tcp").c_str(), "re");
  if (!f) return -1;
  char want_peer[40], want_local[40];
  if (v6) {
    std::snprintf(want_peer, sizeof want_peer, "0000000000000000%08X%08X", 0xFFFF0000u, p.peer_addr);
    std::snprintf(want_local, sizeof want_local, "0000000000000000%08X%08X", 0xFFFF0000u, p.local_addr);
  } else {
    std::snprintf(want_peer, sizeof want_peer, "%08X", p.peer_addr);
    std::snprintf(want_local, sizeof want_local, "%08X", p.local_addr);
  }
  // Unlike the addresses, ports are printed in host order.
  const unsigned peer_port = ntohs(p.peer_port), local_port = ntohs(p.local_port);
  char line[1024];
  long long uid = -1;
  while (uid < 0 && std::fgets(line, sizeof line, f)) {
    char laddr[33], raddr[33];
    unsigned lport, rport, state, u;
    unsigned long long inode;
    // Queues, timers, retransmits and timeout are skipped with %*, leaving seven values. The
    // heading line fails at the first number and is passed over.
    if (std::sscanf(line, "%*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %u %*u %llu", laddr, &lport,
                    raddr, &rport, &state, &u, &inode) != 7)
      continue;
    // State 1 is an established connection. The line's local side must be our peer and its remote
    // side must be us.
    if (state != 1 || inode == 0 || lport != peer_port || rport != local_port) continue;
    if (strcasecmp(laddr, want_peer) != 0 || strcasecmp(raddr, want_local) != 0) continue;
    uid = u;
  }
  std::fclose(f);
  return uid;
}

}  // namespace

long long peer_uid_unix(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // ucred holds three 4-byte fields, so a shorter answer would lack some of them.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len < 12) return -1;
  return cred.uid;
}

long long peer_uid_tcp(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) return -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) return -1;
  // Only loopback-to-loopback connections can be attributed to a local uid.
  if (peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return -1;
  TcpPair p{peer.sin_addr.s_addr, local.sin_addr.s_addr, peer.sin_port, local.sin_port};
  long long uid = diag_query(p, false);
  if (uid < 0) uid = diag_query(p, true);
  if (uid < 0) uid = proc_net_scan(p, false);
  if (uid < 0) uid = proc_net_scan(p, true);
  return uid;
}

}  // namespace tidyd
