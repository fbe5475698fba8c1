// The buffer a content test reads a file's start into, reserved at its full
// size and backed by memory only where files have filled it. It comes
// straight from the system in ordinary pages: from the allocator it would
// be backed by huge pages, and the first file read into it would wait for
// 2 MiB to be cleared when most files fill a few KiB.
#pragma once

#include <cstddef>

namespace tx::fs {

class SearchReadBuffer {
 public:
  // Throws std::bad_alloc when the system has no room for it.
  explicit SearchReadBuffer(std::size_t size);
  ~SearchReadBuffer();
  SearchReadBuffer(const SearchReadBuffer&) = delete;
  SearchReadBuffer& operator=(const SearchReadBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tx::fs
