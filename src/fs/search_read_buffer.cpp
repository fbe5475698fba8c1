#include "fs/search_read_buffer.h"

#include <sys/mman.h>

#include <new>

namespace tx::fs {

SearchReadBuffer::SearchReadBuffer(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // Where huge pages are the system's default, this buffer still asks for
  // none; a refusal only costs the clearing.
  (void)::madvise(mapped, size, MADV_NOHUGEPAGE);
  data_ = static_cast<char*>(mapped);
  size_ = size;
}

SearchReadBuffer::~SearchReadBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace tx::fs
