// Load tool for line servers on a Unix socket: N connections, each keeping P "PING\r\n" requests in
// flight (P = 1 by default: one reply line before the next request). Replies that arrive in one
// read are answered with as many new requests in one write. Prints the requests per second.
//
//   ping_load [-c CONNECTIONS] [-p IN_FLIGHT] (-n REQUESTS | -t SECONDS) SOCKET
//   ping_load -a BYTES SOCKET
//
// -a plays an abusive peer instead: one connection sends BYTES without a line feed and goes.
//
// SOCKET is a file-system path or "@name" for an abstract socket. -n counts requests over all
// connections. Exits 1 when a connection fails or no reply arrives for 5 seconds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kMaxConns = 1024, kMaxDepth = 512, kStallMs = 5000 };
static const char kRequest[] = "PING\r\n";

struct conn {
  int fd;
};

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int connect_to(const char* name) {
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  size_t len = strlen(name);
  // A name that fills sun_path is refused too, which leaves room for the terminating NUL of a
  // file-system path.
  if (len == 0 || len >= sizeof a.sun_path) return -1;
  memcpy(a.sun_path, name, len);
  // The length decides the name: "@abc" gives 2 + 4 = 6 with the @ turned into a zero byte, while
  // "/a/b" gives 2 + 4 + 1 = 7.
  socklen_t alen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
  if (name[0] == '@') {
    a.sun_path[0] = '\0';  // abstract: no terminating NUL counted
  } else {
    alen += 1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&a, alen) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// `n` requests in one write.
static int send_requests(int fd, int n) {
  static char batch[kMaxDepth * (sizeof kRequest - 1)];
  static int ready = 0;
  if (!ready) {
    for (int i = 0; i < kMaxDepth; ++i) memcpy(batch + i * (sizeof kRequest - 1), kRequest, sizeof kRequest - 1);
    ready = 1;
  }
  size_t len = (size_t)n * (sizeof kRequest - 1), off = 0;
  while (off < len) {
    ssize_t w = send(fd, batch + off, len - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    off += (size_t)w;
  }
  return 0;
}

static void usage(void) {
  fprintf(stderr, "usage: ping_load [-c CONNECTIONS] [-p IN_FLIGHT] (-n REQUESTS | -t SECONDS) SOCKET\n"
                  "       ping_load -a BYTES SOCKET\n");
  exit(2);
}

// A partial line of `bytes`, then the connection is closed.
static int abuse(const char* name, long long bytes) {
  int fd = connect_to(name);
  if (fd < 0) return fprintf(stderr, "ping_load: connect %s: %s\n", name, strerror(errno)), 1;
  static char chunk[1 << 16];
  memset(chunk, 'x', sizeof chunk);
  while (bytes > 0) {
    ssize_t w = send(fd, chunk, bytes < (long long)sizeof chunk ? (size_t)bytes : sizeof chunk, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return perror("send"), close(fd), 1;
    bytes -= w;
  }
  usleep(300 * 1000);  // the server has read it all before the peer goes
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  int conns = 8, depth = 1;
  long long count = 0, abuse_bytes = 0;
  double seconds = 0;
  int opt;
  while ((opt = getopt(argc, argv, "a:c:p:n:t:")) != -1) {
    switch (opt) {
      case 'a': abuse_bytes = atoll(optarg); break;
      case 'c': conns = atoi(optarg); break;
      case 'p': depth = atoi(optarg); break;
      case 'n': count = atoll(optarg); break;
      case 't': seconds = atof(optarg); break;
      default: usage();
    }
  }
  if (abuse_bytes > 0 && optind + 1 == argc) return abuse(argv[optind], abuse_bytes);
  if (optind + 1 != argc || conns < 1 || conns > kMaxConns || depth < 1 || depth > kMaxDepth ||
      (count <= 0) == (seconds <= 0))
    usage();
  const char* name = argv[optind];

  static struct conn c[kMaxConns];
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return perror("epoll_create1"), 1;
  for (int i = 0; i < conns; ++i) {
    c[i].fd = connect_to(name);
    if (c[i].fd < 0) return fprintf(stderr, "ping_load: connect %s: %s\n", name, strerror(errno)), 1;
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, c[i].fd, &ev) != 0) return perror("epoll_ctl"), 1;
  }

  long long sent = 0, done = 0;
  const double start = now_s();
  const double end = seconds > 0 ? start + seconds : 0;
  for (int i = 0; i < conns; ++i) {
    int n = depth;
    if (count > 0 && sent + n > count) n = (int)(count - sent);
    if (n <= 0) break;
    if (send_requests(c[i].fd, n) != 0) return perror("send"), 1;
    sent += n;
  }
  double last_reply = start;
  char buf[4096];
  while (done < sent) {
    double t = now_s();
    if (t - last_reply > kStallMs / 1000.0) return fprintf(stderr, "ping_load: no reply for 5 s\n"), 1;
    struct epoll_event evs[64];
    int n = epoll_wait(ep, evs, 64, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return perror("epoll_wait"), 1;
    t = now_s();
    for (int k = 0; k < n; ++k) {
      struct conn* x = &c[evs[k].data.u32];
      ssize_t got = recv(x->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return fprintf(stderr, "ping_load: connection closed by the server\n"), 1;
      int lines = 0;
      for (ssize_t b = 0; b < got; ++b) lines += buf[b] == '\n';
      if (lines == 0) continue;
      done += lines;
      last_reply = t;
      int more = lines;
      if (end > 0 ? t >= end : 0) more = 0;
      if (end == 0 && sent + more > count) more = (int)(count - sent);
      if (more > 0) {
        if (send_requests(x->fd, more) != 0) return perror("send"), 1;
        sent += more;
      }
    }
  }
  double elapsed = now_s() - start;
  printf("requests=%lld seconds=%.3f rps=%.0f\n", done, elapsed, elapsed > 0 ? (double)done / elapsed : 0.0);
  return 0;
}
