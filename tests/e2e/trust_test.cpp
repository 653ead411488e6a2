// Trust decided by the peer's uid on every endpoint, with real child processes that drop to
// another uid before they connect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

enum class Endpoint { Abstract, Filesystem, Tcp };

// Runs `requests` from a child with `uid` on one endpoint; returns what came back.
std::string as_uid(const DaemonProcess& d, unsigned uid, Endpoint ep, const std::string& requests, int lines) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
    int fd = ep == Endpoint::Abstract ? d.connect_abstract() : ep == Endpoint::Filesystem ? d.connect_filesystem() : d.connect_tcp();
    if (fd < 0) _exit(4);
    std::string got = exchange(fd, requests, lines);
    _exit(write(pipefd[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 5);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int st;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed " + std::to_string(WEXITSTATUS(st));
  return out;
}

unsigned companion_uid(const SimDevice& dev) {
  std::istringstream in(read_file(dev.host("/data/system/packages.list")));
  for (std::string name, uid, rest; in >> name >> uid && std::getline(in, rest);)
    if (name == "io.tidyd.companion") return static_cast<unsigned>(std::stoul(uid));
  return 0;
}

TEST(Trust, OrdinaryPeersAreDeniedAndTheCompanionIsTrusted) {
  if (!is_root()) GTEST_SKIP() << "needs root to run peers under other uids";
  SimDevice dev;
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  const unsigned app = companion_uid(dev);
  ASSERT_GE(app, 10000u);
  for (Endpoint ep : {Endpoint::Abstract, Endpoint::Filesystem, Endpoint::Tcp}) {
    SCOPED_TRACE(static_cast<int>(ep));
    EXPECT_EQ(as_uid(d, 10999, ep, "SET 通知 0\nPING\n", 2), "TUN_DENIED\nPONG\n");
    EXPECT_EQ(as_uid(d, 10999, ep, "GET /report HTTP/1.1\r\n\r\n", 1), "TUN_DENIED\n");
    EXPECT_EQ(as_uid(d, app, ep, "SET 通知 0\nPING\n", 2), "UPDATED\nPONG\n");
  }
}

TEST(Trust, OrdinaryPeerIsCutOffAtItsBufferLimit) {
  if (!is_root()) GTEST_SKIP() << "needs root to run a peer under another uid";
  SimDevice dev;
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setuid(10999) != 0) _exit(3);
    int fd = d.connect_abstract();
    // 8191 bytes without a line feed are kept; the next byte ends the connection.
    std::string partial(8191, 'a');
    send_all(fd, partial);
    usleep(200000);
    bool closed;
    read_until_close(fd, 200, closed);
    if (closed) _exit(5);
    send_all(fd, "a");
    read_until_close(fd, 3000, closed);
    _exit(closed ? 0 : 6);
  }
  int st;
  waitpid(pid, &st, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace tidyd::test

namespace tidyd::test {
namespace {

TEST(Slots, NinthConnectionEvictsByTrustAndAge) {
  SimDevice dev;
  DaemonProcess d(dev);
  ASSERT_TRUE(d.start());
  int fds[8];
  for (int& fd : fds) {
    fd = d.connect_abstract();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(exchange(fd, "PING\n", 1), "PONG\n");
  }
  // The least recently active trusted connection makes room for a new trusted one.
  ASSERT_EQ(exchange(fds[1], "PING\n", 1), "PONG\n");
  ASSERT_EQ(exchange(fds[0], "PING\n", 1), "PONG\n");
  int ninth = d.connect_abstract();
  ASSERT_EQ(exchange(ninth, "PING\n", 1), "PONG\n");
  bool closed = false;
  read_until_close(fds[2], 1000, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(exchange(fds[3], "PING\n", 1), "PONG\n");
  // A trusted peer that is half-way through a line keeps its slot.
  ASSERT_TRUE(send_all(fds[3], "PI"));
  for (int i : {4, 5, 6, 7}) ASSERT_EQ(exchange(fds[i], "PING\n", 1), "PONG\n");
  ASSERT_EQ(exchange(ninth, "PING\n", 1), "PONG\n");
  ASSERT_EQ(exchange(fds[0], "PING\n", 1), "PONG\n");
  ASSERT_EQ(exchange(fds[1], "PING\n", 1), "PONG\n");
  int tenth = d.connect_abstract();
  ASSERT_EQ(exchange(tenth, "PING\n", 1), "PONG\n");
  EXPECT_EQ(exchange(fds[3], "NG\n", 1), "PONG\n");
  if (is_root()) {
    // An ordinary peer finds only trusted slots and is closed at once.
    pid_t pid = fork();
    if (pid == 0) {
      if (setuid(10999) != 0) _exit(3);
      int fd = d.connect_abstract();
      bool c = false;
      read_until_close(fd, 2000, c);
      _exit(c ? 0 : 4);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  for (int fd : fds) close(fd);
  close(ninth);
  close(tenth);
}

}  // namespace
}  // namespace tidyd::test
