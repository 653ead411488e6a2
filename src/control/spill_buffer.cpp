#include "control/spill_buffer.h"

#include <sys/mman.h>

#include <cstring>

namespace tidyd {
namespace {

constexpr size_t kStep = 65536;

}  // namespace

bool SpillBuffer::resize(size_t n) {
  if (n > capacity_) {
    size_t want = capacity_ ? capacity_ : kStep;
    while (want < n) want *= 2;
    void* p = data_ ? mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                    : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = want;
  }
  size_ = n;
  return true;
}

void SpillBuffer::erase_front(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void SpillBuffer::release() {
  if (data_) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace tidyd
