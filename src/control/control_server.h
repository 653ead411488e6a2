// The control endpoints (abstract socket, filesystem socket, TCP 127.0.0.1) and the fixed table
// of eight connection slots, all on the event-loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "control/spill_buffer.h"
#include "core/event_loop.h"

namespace tidyd {

inline constexpr size_t kSmallInput = 4096;
inline constexpr size_t kMaxRequest = 67117056;  // 64 MiB + 8 KiB
inline constexpr size_t kOrdinaryInputCap = 8192;
inline constexpr size_t kKeptOutput = 65536;  // reply buffer kept between batches
inline constexpr int kSlots = 8;

enum Trust { kOrdinary = 0, kTrusted = 2 };

struct ControlConnection {
  int fd = -1;
  int trust = kOrdinary;
  uint64_t activity = 0;
  std::string out;            // the replies of one batch of requests
  size_t out_sent = 0;        // of which written
  long long deadline = 0;     // monotonic ns; 0 = nothing pending
  bool want_out = false;      // waiting for the socket to take more
  char small[kSmallInput];
  uint32_t fill = 0;
  uint32_t consumed = 0;
  SpillBuffer large;
  bool large_in_use = false;
  uint64_t expected = 0;
  bool expected_known = false;
  size_t searched = 0;        // bytes of the pending request known to hold no line end
  long long last_partial = 0;
  bool is_tcp = false;
  bool eof = false;           // nothing more is read; close once the replies are out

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
  char* read_target(ControlConnection& c, size_t& room);
  bool process_input(int slot);
  void compact_input(ControlConnection& c);
  bool flush_output(int slot);
  void want_output(int slot, bool on);
  void close_connection(int slot);
  int detach_connection(int slot);
  void reset(ControlConnection& c);
  void reset_input(ControlConnection& c);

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
