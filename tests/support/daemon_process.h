// Starts build/tidyd on a simulated device and talks to it the ways its peers do.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/test_support.h"

namespace tidyd::test {

struct ClientResult {
  int status = -1;
  std::string out;
};

class DaemonProcess {
 public:
  // Gives the daemon its own abstract name and TCP port, so tests may run in parallel.
  explicit DaemonProcess(const SimDevice& dev);
  ~DaemonProcess();

  // Starts the daemon (working directory DIR) and waits until it answers PING. False on failure.
  bool start();
  // A second start on the same device; returns its exit status (waits for it).
  int start_and_wait_exit(int timeout_ms = 10000);
  // SIGTERM (or another signal) and the exit status (-signal when killed by a signal).
  int stop(int sig = 15, int timeout_ms = 15000);
  pid_t pid() const { return pid_; }

  // `tidyd client` with `input` on its standard input.
  ClientResult client(std::string_view input) const;

  // Raw connections.
  int connect_abstract() const;
  int connect_filesystem() const;
  int connect_tcp() const;

  const std::string& socket_name() const { return socket_; }
  int tcp_port() const { return port_; }
  std::string env_prefix() const;  // "TIDYD_ROOT=... TIDYD_SOCKET=... TIDYD_TCP_PORT=..."

 private:
  pid_t spawn() const;
  const SimDevice& dev_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sends bytes and reads until `n` lines arrived, the peer closed, or the timeout passed.
std::string exchange(int fd, std::string_view send, int lines, int timeout_ms = 3000);
// Reads whatever arrives until close or timeout; `closed` tells whether the peer closed.
std::string read_until_close(int fd, int timeout_ms, bool& closed);
bool send_all(int fd, std::string_view bytes);
std::string tidyd_binary();
// The emulator that runs it, empty when it runs natively.
std::string tidyd_emulator();
// The quoted command line that starts it: the emulator, if any, then the binary.
std::string tidyd_command();

}  // namespace tidyd::test
