// Waiting for something to appear in a directory: inotify where the kernel gives it, otherwise
// a short polling tick after which the caller looks again.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/fd.h"

namespace tidyd {

class DirWatch {
 public:
  enum class Wake { Event, Tick, Timeout };

  DirWatch(std::string_view device_dir, uint32_t inotify_mask);
  bool watching() const { return fd_.valid(); }

  // Waits until an event arrives, `slice_ms` passes (Tick) or the monotonic `deadline_ns` passes
  // (Timeout). Without inotify every wait is a tick of at most 8 ms.
  Wake wait(long long deadline_ns, int slice_ms);

 private:
  Fd fd_;
};

}  // namespace tidyd
