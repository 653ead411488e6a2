#include "support/daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tidyd::test {
namespace {

// Separates instances within one process, while the pid in the name separates processes: pid 4242
// gets tidyd-t4242-0, then tidyd-t4242-1.
std::atomic<int> g_seq{0};

// Binding with port 0 lets the kernel choose; getsockname then reveals the choice, and closing
// frees the port for the daemon to bind.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Monotonic time keeps deadlines unaffected by changes to the wall clock.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Exit code 3 returns 3 and death by SIGKILL returns -9, so -1000 for a timeout cannot be mistaken
// for either.
int wait_exit(pid_t pid, int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    usleep(10000);
  }
  // Past the deadline the child is killed and then reaped with a blocking wait, so no zombie
  // outlives the call.
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  return -1000;
}

}  // namespace

// The binary under test: this build's, or another one (the arm64 release build), then run under
// the emulator TIDYD_E2E_EMULATOR names (qemu-aarch64-static).
std::string tidyd_binary() {
  const char* b = std::getenv("TIDYD_E2E_BINARY");
  return b && *b ? b : binary_dir() + "/tidyd";
}

std::string tidyd_emulator() {
  const char* e = std::getenv("TIDYD_E2E_EMULATOR");
  return e ? e : "";
}

std::string tidyd_command() {
  std::string emu = tidyd_emulator();
  return (emu.empty() ? "" : "'" + emu + "' ") + "'" + tidyd_binary() + "'";
}

// Holds a reference to the device, not a copy, so the device must outlive this object.
DaemonProcess::DaemonProcess(const SimDevice& dev) : dev_(dev) {
  socket_ = "tidyd-t" + std::to_string(getpid()) + "-" + std::to_string(g_seq++);
  port_ = free_port();
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) stop(SIGKILL, 5000);
}

std::string DaemonProcess::env_prefix() const {
  return "TIDYD_ROOT='" + dev_.dir() + "' TIDYD_SOCKET='" + socket_ + "' TIDYD_TCP_PORT=" + std::to_string(port_);
}

pid_t DaemonProcess::spawn() const {
  std::string bin = tidyd_binary();
  std::string emu = tidyd_emulator();
  std::string root = dev_.dir();
  std::string sock = socket_;
  std::string port = std::to_string(port_);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root.c_str()) != 0) _exit(120);
    setenv("TIDYD_ROOT", root.c_str(), 1);
    setenv("TIDYD_SOCKET", sock.c_str(), 1);
    setenv("TIDYD_TCP_PORT", port.c_str(), 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (!emu.empty()) execl(emu.c_str(), emu.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    else execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool DaemonProcess::start() {
  pid_ = spawn();
  if (pid_ <= 0) return false;
  long long end = now_ms() + 10000;
  while (now_ms() < end) {
    int st;
    // Notices a daemon that died during startup without waiting out the ten seconds. It is reaped
    // here, so pid_ is cleared to keep the destructor from signalling a pid that may be reused.
    // After a timeout pid_ stays set and the destructor kills the child.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    int fd = connect_abstract();
    if (fd >= 0) {
      // A connection can succeed while it merely sits in the listen backlog; the PONG shows that
      // requests are being served.
      std::string r = exchange(fd, "PING\n", 1, 1000);
      close(fd);
      if (r == "PONG\n") return true;
    }
    usleep(20000);
  }
  return false;
}

// Leaves pid_ untouched, so stop() still refers to the daemon launched by start().
int DaemonProcess::start_and_wait_exit(int timeout_ms) {
  pid_t p = spawn();
  return wait_exit(p, timeout_ms);
}

int DaemonProcess::stop(int sig, int timeout_ms) {
  if (pid_ <= 0) return -1000;
  kill(pid_, sig);
  int st = wait_exit(pid_, timeout_ms);
  pid_ = -1;
  return st;
}

ClientResult DaemonProcess::client(std::string_view input) const {
  TempDir tmp;
  write_file(tmp / "in", input);
  std::string cmd = "cd '" + dev_.dir() + "' && " + env_prefix() + " " + tidyd_command() + " client <'" +
                    (tmp / "in") + "' >'" + (tmp / "out") + "'";
  ClientResult r;
  r.status = sh(cmd);
  r.out = read_file(tmp / "out");
  return r;
}

int DaemonProcess::connect_abstract() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, socket_.data(), socket_.size());
  // An abstract name is delimited by the address length: 2 bytes of family, 1 leading zero byte,
  // then the name. tidyd-t4242-0 has 13 characters, giving 16; passing sizeof a would make the
  // trailing zeros part of the name.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(3 + socket_.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int DaemonProcess::connect_filesystem() const {
  std::string path = dev_.dir() + "/dev/socket/tidyd";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(2 + path.size() + 1)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int DaemonProcess::connect_tcp() const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Received chunks are kept whole, so the result may run past the requested line count, and a
// timeout or close returns whatever came so far.
std::string exchange(int fd, std::string_view bytes, int lines, int timeout_ms) {
  if (!send_all(fd, bytes)) return {};
  std::string got;
  long long end = now_ms() + timeout_ms;
  int seen = 0;
  while (seen < lines && now_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\n') ++seen;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string read_until_close(int fd, int timeout_ms, bool& closed) {
  std::string got;
  closed = false;
  long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // End of stream and a receive error both count as closed; a timeout leaves the flag false.
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace tidyd::test
