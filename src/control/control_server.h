// The control endpoints (abstract socket, filesystem socket, TCP 127.0.0.1) and the fixed table
// of eight connection slots, all on the event-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/event_loop.h"

namespace tidyd {

inline constexpr size_t kSmallInput = 4096;
inline constexpr size_t kMaxRequest = 67117056;  // 64 MiB + 8 KiB
inline constexpr size_t kOrdinaryInputCap = 8192;
inline constexpr int kSlots = 8;

enum Trust { kOrdinary = 0, kTrusted = 2 };

struct ControlConnection {
  int fd = -1;
  int trust = kOrdinary;
  uint64_t activity = 0;
  std::string out;            // reply bytes not yet written
  long long deadline = 0;     // monotonic ns; 0 = nothing pending
  char small[kSmallInput];
  uint32_t fill = 0;
  uint32_t consumed = 0;
  std::vector<char> large;
  bool large_in_use = false;
  uint64_t expected = 0;
  bool expected_known = false;
  long long last_partial = 0;
  bool is_tcp = false;
  bool eof = false;           // the peer has finished sending; close once the replies are out

  const char* data() const { return large_in_use ? large.data() : small; }
  size_t size() const { return large_in_use ? large.size() : fill; }
};

class ControlServer final : public EventLoop::Owner {
 public:
  explicit ControlServer(EventLoop& loop) : loop_(loop) {}

  // Opens the three endpoints; false when none could be opened (the start then fails).
  bool open_listeners();
  void on_ready(int fd, uint32_t events) override;
  // The nearest reply deadline; a connection whose reply is not out by then is closed.
  long long next_deadline_ns() override;
  void on_deadline(long long now) override;
  void close_all();

 private:
  bool is_listener(int fd) const;
  void on_listener_ready(int lfd);
  void accept_one(int cfd, bool is_tcp);
  int choose_slot(int trust);
  void on_connection_event(int slot, uint32_t events);
  void read_input(int slot);
  bool process_input(int slot);
  bool send_reply(int slot, std::string reply);
  bool flush_output(int slot);
  void close_connection(int slot);
  int detach_connection(int slot);
  void reset_input(ControlConnection& c);
  void interest(int slot, uint32_t events);

  EventLoop& loop_;
  int listeners_[3] = {-1, -1, -1};
  std::array<ControlConnection, kSlots> slots_;
  uint64_t counter_ = 0;
};

// Writes a whole reply on a blocking-or-not socket owned by a worker thread, waiting up to
// 2000 ms (8000 ms past 64 KiB) each time it would block.
bool write_reply_detached(int fd, const std::string& reply);

// The peer's uid for a Unix or TCP connection; -1 when it cannot be found.
long long peer_uid_unix(int fd);
long long peer_uid_tcp(int fd);

}  // namespace tidyd
