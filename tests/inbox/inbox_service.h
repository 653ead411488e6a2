// A loopback stand-in for the developers' inbox service: TLS with a self-signed certificate made
// at start, answers taken from a queue (204 when it is empty), on 127.0.0.1 or ::1 only.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidyd::test {

class InboxService {
 public:
  struct Reply {
    int status = 204;
    std::string body;
    int delay_ms = 0;
    bool hang = false;  // accept, then never answer
  };

  explicit InboxService(bool ipv6 = false);
  ~InboxService();
  InboxService(const InboxService&) = delete;
  InboxService& operator=(const InboxService&) = delete;

  int port() const { return port_; }
  const char* address() const { return ipv6_ ? "::1" : "127.0.0.1"; }
  // SHA-256 of the certificate's public key (DER), as 64 hex digits.
  const std::string& pin() const { return pin_; }
  void push(Reply r);
  std::vector<std::string> requests() const;  // request lines, in order

 private:
  void serve();
  void answer(int fd);

  bool ipv6_;
  int listener_ = -1;
  int port_ = 0;
  std::string pin_;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tidyd::test
