// Our Deflate64 inflater against streams written here by a tiny encoder:
// stored blocks and fixed-code blocks that use the three places where
// Deflate64 differs from Deflate (64 KiB distances, codes 30 and 31, and the
// 16 extra bits of length code 285).
#include <gtest/gtest.h>

#include <random>

#include "archive/deflate64.h"

namespace tx::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {  // least significant first
    for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  void code(std::uint32_t value, unsigned count) {  // Huffman codes: most significant first
    for (unsigned i = count; i-- > 0;) bit((value >> i) & 1);
  }
  void align() {
    while (used_ != 0) bit(0);
  }
  void byte(std::uint8_t value) { bits(value, 8); }
  Bytes take() {
    align();
    return std::move(out_);
  }

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) out_.push_back(0);
    out_.back() |= static_cast<std::uint8_t>(b << used_);
    used_ = (used_ + 1) % 8;
  }
  Bytes out_;
  unsigned used_ = 0;
};

// Fixed literal/length code of a symbol.
void fixed_symbol(BitWriter& w, unsigned symbol) {
  if (symbol < 144) w.code(0x30 + symbol, 8);
  else if (symbol < 256) w.code(0x190 + symbol - 144, 9);
  else if (symbol < 280) w.code(symbol - 256, 7);
  else w.code(0xC0 + symbol - 280, 8);
}

struct Stream {
  BitWriter writer;
  Bytes expected;

  void stored(const Bytes& data, bool last) {
    writer.bits(last ? 1 : 0, 1);
    writer.bits(0, 2);
    writer.align();
    writer.bits(static_cast<std::uint32_t>(data.size()), 16);
    writer.bits(static_cast<std::uint32_t>(~data.size()) & 0xFFFF, 16);
    for (auto b : data) writer.byte(b);
    expected.insert(expected.end(), data.begin(), data.end());
  }
  void begin_fixed(bool last) {
    writer.bits(last ? 1 : 0, 1);
    writer.bits(1, 2);
  }
  void literal(std::uint8_t b) {
    fixed_symbol(writer, b);
    expected.push_back(b);
  }
  // A match with length code 285 (3 + 16 extra bits) or a short one.
  void match(unsigned length, unsigned distance_code, unsigned distance_extra, unsigned extra_bits,
             unsigned distance_base) {
    if (length >= 3 && length <= 10) {
      fixed_symbol(writer, 257 + length - 3);
    } else {
      fixed_symbol(writer, 285);
      writer.bits(length - 3, 16);
    }
    writer.code(distance_code, 5);
    writer.bits(distance_extra, extra_bits);
    const unsigned distance = distance_base + distance_extra;
    for (unsigned i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
  }
  void end_block() { fixed_symbol(writer, 256); }
};

class BytesSource final : public MemberSource {
 public:
  BytesSource(Bytes bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), bytes_.size() - at_, step_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

Result<Bytes> inflate(const Bytes& packed, std::size_t input_step, std::size_t output_step) {
  BytesSource source(packed, input_step);
  Deflate64Decoder decoder(source);
  Bytes out;
  Bytes piece(output_step);
  for (;;) {
    const std::size_t got = TX_TRY(decoder.read(piece));
    if (got == 0) return out;
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

Stream long_distance_stream() {
  std::mt19937 random(7);
  Stream s;
  for (int block = 0; block < 2; ++block) {
    Bytes data(40'000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    s.stored(data, false);
  }
  s.begin_fixed(true);
  s.literal('x');
  s.match(65'538, 31, 16'000, 14, 49'153);  // the longest match, from 65,153 back
  s.match(40'003, 30, 1, 14, 32'769);       // code 30
  s.match(65'538, 31, 16'383, 14, 49'153);  // the farthest: 65,536 back
  s.literal('y');
  s.match(4, 0, 0, 0, 1);  // a run from the byte before
  s.end_block();
  return s;
}

TEST(Deflate64, DecodesLongMatchesAndFarDistances) {
  Stream s = long_distance_stream();
  const Bytes packed = s.writer.take();
  // Read in pieces of every shape: the decoder keeps its place across calls.
  for (const auto [input_step, output_step] : {std::pair<std::size_t, std::size_t>{1 << 20, 1 << 20},
                                               {1, 7},
                                               {4096, 65'536}}) {
    auto out = inflate(packed, input_step, output_step);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, s.expected) << input_step << "/" << output_step;
  }
}

TEST(Deflate64, RefusesDamagedStreams) {
  const Bytes good = long_distance_stream().writer.take();
  struct Case {
    const char* what;
    Bytes packed;
  };
  Bytes bad_stored = {0x01, 0x05, 0x00, 0x00, 0x00};  // LEN 5, NLEN not its complement
  Bytes reserved_type = {0x07};                      // block type 3
  BitWriter too_far;
  too_far.bits(1, 1);
  too_far.bits(1, 2);
  fixed_symbol(too_far, 'a');
  fixed_symbol(too_far, 257);  // length 3
  too_far.code(1, 5);          // distance 2, with one byte written
  const Case cases[] = {
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"empty", {}},
      {"stored length check", bad_stored},
      {"reserved block type", reserved_type},
      {"distance before the start", too_far.take()},
  };
  for (const auto& c : cases) {
    auto out = inflate(c.packed, 1 << 20, 1 << 20);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().text(), "invalid Deflate64 data") << c.what;
  }
}

}  // namespace
}  // namespace tx::archive
