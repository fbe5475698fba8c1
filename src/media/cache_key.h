// SHA-256 over the pieces that decide a cached picture, as 64 lower-case
// hexadecimal digits: the names of the decoded-image and thumbnail caches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tx::media {

class CacheKeyHasher {
 public:
  CacheKeyHasher();
  ~CacheKeyHasher();
  CacheKeyHasher(const CacheKeyHasher&) = delete;
  CacheKeyHasher& operator=(const CacheKeyHasher&) = delete;

  CacheKeyHasher& bytes(std::string_view data);
  // Little-endian, `width` bytes (up to 16; above 8 the high bytes are zero
  // unless `high` is given).
  CacheKeyHasher& le(std::uint64_t value, unsigned width, std::uint64_t high = 0);
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tx::media
