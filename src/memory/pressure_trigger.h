// The kernel's memory pressure-stall trigger, on the memory thread's epoll set.
#pragma once

#include <string>

#include "core/fd.h"

namespace tidyd {

class PressureTrigger {
 public:
  // Opens the pressure file, writes the trigger and adds it to `epfd` (priority events, errors,
  // edge-triggered). On any failure nothing stays open and false is returned.
  bool arm(int epfd, const std::string& host_path);
  bool arm(int epfd);  // the device's /proc/pressure/memory
  void disarm(int epfd);
  // Reads the event off the descriptor (the kernel wants it read to re-arm).
  void acknowledge();
  bool armed() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

}  // namespace tidyd
