// An inflater for Deflate64 ("enhanced deflate", ZIP method 9), which no
// library on this system decodes. It differs from Deflate in three places:
// a 64 KiB window, length code 285 carrying 16 extra bits (lengths up to
// 65,538), and distance codes 30 and 31 (distances up to 65,536).
//
// It pulls compressed bytes from its input as it needs them and keeps only
// the window, so members of any size stream through it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/member_source.h"

namespace tx::archive {

class Deflate64Decoder final : public MemberSource {
 public:
  // `input` gives the raw compressed stream and outlives the decoder.
  explicit Deflate64Decoder(MemberSource& input);

  Result<std::size_t> read(std::span<std::uint8_t> into) override;

  // A canonical Huffman code: code lengths counted per length, and the
  // symbols in code order.
  struct Huffman {
    std::array<std::uint16_t, 16> count{};
    std::vector<std::uint16_t> symbol;
  };

 private:
  enum class State { Header, Stored, Coded, Done };

  Result<unsigned> bits(unsigned need);
  Result<unsigned> decode(const Huffman& code);
  Result<void> begin_block();
  Result<void> read_dynamic_tables();
  void put(std::uint8_t byte);

  MemberSource& input_;
  std::vector<std::uint8_t> in_buffer_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::uint32_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;

  State state_ = State::Header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  Huffman lengths_;
  Huffman distances_;

  // The window: the last 64 KiB written, as a ring.
  std::vector<std::uint8_t> window_;
  std::size_t window_pos_ = 0;
  std::uint64_t written_ = 0;
  std::uint32_t copy_left_ = 0;
  std::uint32_t copy_distance_ = 0;
};

}  // namespace tx::archive
