// Input a connection holds beyond its inline bytes (a payload or an overlong line): anonymous
// memory of its own, grown in place where the kernel can and handed back to the system whole
// when released, so a peer that sent 64 MiB leaves nothing behind once its connection ends.
#pragma once

#include <cstddef>

namespace tidyd {

class SpillBuffer {
 public:
  SpillBuffer() = default;
  SpillBuffer(const SpillBuffer&) = delete;
  SpillBuffer& operator=(const SpillBuffer&) = delete;
  ~SpillBuffer() { release(); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // False when the memory cannot be had; the contents are kept.
  bool resize(size_t n);
  // Drops the first `n` bytes.
  void erase_front(size_t n);
  void release();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tidyd
