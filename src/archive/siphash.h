// SipHash with a chosen number of compression and finalisation rounds. The
// preview cache names its files by SipHash-1-3 with both keys zero, so the
// same member always finds the same file.
#pragma once

#include <cstdint>
#include <span>

namespace tx::archive {

class SipHasher {
 public:
  SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int final_rounds);

  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes not yet a whole word, little-endian
  std::uint64_t length_ = 0;    // bytes seen
  int compression_rounds_;
  int final_rounds_;
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t key0 = 0, std::uint64_t key1 = 0);

}  // namespace tx::archive
