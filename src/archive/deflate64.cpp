/*
 * Decodes a Deflate64 stream on demand, pulling compressed bytes from a MemberSource. read drives
 * a state machine: begin_block parses a block header and prepares either a stored byte count or
 * two Huffman codes, and read then emits bytes until the block ends. Output also passes through
 * put into a 64 KiB ring, from which back-references are copied. Position, block state and any
 * half-finished copy live in members, so a caller may take the output in pieces of whatever size.
 */
#include "archive/deflate64.h"

#include <algorithm>

namespace tx::archive {

namespace {

// Must stay a power of two, since positions wrap by masking with kWindowSize - 1. It also equals
// the longest distance the tables can give: 49153 plus 14 extra bits, at most 16383, is 65536.
constexpr std::size_t kWindowSize = 1 << 16;
constexpr std::size_t kInputPiece = 64 * 1024;

// Indexed by symbol - 257; the length is the base plus the value of the extra bits. Symbol 265 is
// index 8: base 11 and one extra bit, so 11 or 12. The last entry, symbol 285, has 16 extra bits
// and spans 3 to 65538.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                       15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint16_t, 32> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

Error corrupt() { return Error::with_text(ErrorKind::Corrupt, "invalid Deflate64 data"); }

// Builds the code from per-symbol lengths; false for an over-subscribed set.
// An incomplete set is allowed (a single distance code is legal).
bool build(Deflate64Decoder::Huffman& code, const std::uint8_t* lengths, std::size_t n) {
  code.count.fill(0);
  for (std::size_t i = 0; i < n; ++i) ++code.count[lengths[i]];
  // With no codes at all the symbol list stays empty. decode never indexes it, because every count
  // it looks at is zero, and reports corrupt data after 15 bits.
  if (code.count[0] == n) {
    code.symbol.clear();
    return true;
  }
  // left is the number of codes still free at each length. Three codes of length 1 give 2 - 3 =
  // -1, which no prefix code can satisfy.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left = left * 2 - code.count[len];
    if (left < 0) return false;
  }
  // Sorts symbols by code length, then by value. Lengths {2, 1, 2} give offsets 0 for length 1 and
  // 1 for length 2, so symbol becomes {1, 0, 2}.
  std::array<std::uint16_t, 16> offsets{};
  for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + code.count[len];
  code.symbol.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (lengths[i] != 0) code.symbol[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
  return true;
}

}  // namespace

Deflate64Decoder::Deflate64Decoder(MemberSource& input)
    : input_(input), in_buffer_(kInputPiece), window_(kWindowSize) {}

// Takes bits lowest first and loads a byte only when short of bits, so fewer than 8 are left over
// after a call. Asking for 0 bits reads nothing and gives 0.
Result<unsigned> Deflate64Decoder::bits(unsigned need) {
  while (bit_count_ < need) {
    if (in_pos_ == in_end_) {
      in_end_ = TX_TRY(input_.read(in_buffer_));
      in_pos_ = 0;
      // Bits are requested only when the format needs them, so input that ends here is truncated.
      if (in_end_ == 0) return fail(corrupt());
    }
    bit_buffer_ |= static_cast<std::uint32_t>(in_buffer_[in_pos_++]) << bit_count_;
    bit_count_ += 8;
  }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case.
  const unsigned value = need == 32 ? bit_buffer_ : bit_buffer_ & ((1u << need) - 1);
  bit_buffer_ = need == 32 ? 0 : bit_buffer_ >> need;
  bit_count_ -= need;
  return value;
}

// For the lengths {2, 1, 2} the bits 1, 1 decode so: at length 1, 1 - 1 < 0 fails, and index
// becomes 1 and first 2; at length 2, value is 3, 3 - 2 < 2 holds, and symbol[1 + 1] is 2.
Result<unsigned> Deflate64Decoder::decode(const Huffman& code) {
  // Canonical decoding one bit at a time: codes of each length are
  // consecutive, so the first code and index of a length tell whether the
  // bits read so far form one.
  int value = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    value |= static_cast<int>(TX_TRY(bits(1)));
    const int count = code.count[len];
    if (value - count < first) return code.symbol[static_cast<std::size_t>(index + (value - first))];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return fail(corrupt());
}

Result<void> Deflate64Decoder::read_dynamic_tables() {
  const unsigned literal_count = TX_TRY(bits(5)) + 257;
  const unsigned distance_count = TX_TRY(bits(5)) + 1;
  const unsigned length_code_count = TX_TRY(bits(4)) + 4;
  if (literal_count > 286 || distance_count > 32) return fail(corrupt());
  static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 320> lengths{};
  // Lengths arrive in kOrder, and those not sent stay zero, meaning unused.
  for (unsigned i = 0; i < length_code_count; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(TX_TRY(bits(3)));
  Huffman length_code;
  if (!build(length_code, lengths.data(), 19)) return fail(corrupt());
  lengths.fill(0);
  unsigned at = 0;
  while (at < literal_count + distance_count) {
    const unsigned symbol = TX_TRY(decode(length_code));
    if (symbol < 16) {
      lengths[at++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t repeated = 0;
    unsigned times = 0;
    if (symbol == 16) {
      // Symbol 16 repeats the previous length, so it cannot come first.
      if (at == 0) return fail(corrupt());
      repeated = lengths[at - 1];
      times = 3 + TX_TRY(bits(2));
    } else if (symbol == 17) {
      times = 3 + TX_TRY(bits(3));
    } else {
      times = 11 + TX_TRY(bits(7));
    }
    // Literal and distance lengths form one sequence, so a run may cross from one into the other
    // but not pass the end of both.
    if (at + times > literal_count + distance_count) return fail(corrupt());
    while (times-- > 0) lengths[at++] = repeated;
  }
  // Without a code for symbol 256 the block could never end.
  if (lengths[256] == 0) return fail(corrupt());
  if (!build(lengths_, lengths.data(), literal_count) ||
      !build(distances_, lengths.data() + literal_count, distance_count))
    return fail(corrupt());
  return {};
}

Result<void> Deflate64Decoder::begin_block() {
  last_block_ = TX_TRY(bits(1)) == 1;
  switch (TX_TRY(bits(2))) {
    case 0: {
      // What is dropped is under 8 bits of padding, as bits never holds a whole unused byte.
      bit_buffer_ = 0;  // a stored block starts at a byte boundary
      bit_count_ = 0;
      const unsigned length = TX_TRY(bits(16));
      const unsigned complement = TX_TRY(bits(16));
      if ((length ^ 0xFFFFu) != complement) return fail(corrupt());
      stored_left_ = length;
      state_ = State::Stored;
      return {};
    }
    case 1: {
      std::array<std::uint8_t, 320> lengths{};
      std::fill_n(lengths.begin(), 144, 8);
      std::fill_n(lengths.begin() + 144, 112, 9);
      std::fill_n(lengths.begin() + 256, 24, 7);
      std::fill_n(lengths.begin() + 280, 8, 8);
      std::fill_n(lengths.begin() + 288, 32, 5);
      build(lengths_, lengths.data(), 288);
      build(distances_, lengths.data() + 288, 32);
      state_ = State::Coded;
      return {};
    }
    case 2:
      TX_TRY(read_dynamic_tables());
      state_ = State::Coded;
      return {};
    default:
      return fail(corrupt());
  }
}

void Deflate64Decoder::put(std::uint8_t byte) {
  window_[window_pos_] = byte;
  window_pos_ = (window_pos_ + 1) & (kWindowSize - 1);
  ++written_;
}

// Returns fewer bytes than asked only once the last block has ended, and 0 from then on.
Result<std::size_t> Deflate64Decoder::read(std::span<std::uint8_t> into) {
  std::size_t produced = 0;
  while (produced < into.size()) {
    if (copy_left_ > 0) {
      // Each byte is fetched before put overwrites a slot, so a distance of 65536 still finds the
      // oldest byte. Going byte by byte lets a copy overlap its own output: distance 1 and length
      // 5 repeat the last byte five times.
      const std::uint8_t byte = window_[(window_pos_ - copy_distance_) & (kWindowSize - 1)];
      put(byte);
      into[produced++] = byte;
      --copy_left_;
      continue;
    }
    switch (state_) {
      case State::Done:
        return produced;
      case State::Header:
        TX_TRY(begin_block());
        continue;
      case State::Stored:
        if (stored_left_ == 0) {
          state_ = last_block_ ? State::Done : State::Header;
          continue;
        }
        {
          const std::uint8_t byte = static_cast<std::uint8_t>(TX_TRY(bits(8)));
          put(byte);
          into[produced++] = byte;
          --stored_left_;
        }
        continue;
      case State::Coded:
        break;
    }
    const unsigned symbol = TX_TRY(decode(lengths_));
    if (symbol < 256) {
      put(static_cast<std::uint8_t>(symbol));
      into[produced++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    if (symbol == 256) {
      state_ = last_block_ ? State::Done : State::Header;
      continue;
    }
    const unsigned length_index = symbol - 257;
    // The fixed code also covers symbols 286 and 287, which stand for no length.
    if (length_index >= kLengthBase.size()) return fail(corrupt());
    const unsigned length = kLengthBase[length_index] + TX_TRY(bits(kLengthExtra[length_index]));
    const unsigned distance_symbol = TX_TRY(decode(distances_));
    if (distance_symbol >= kDistanceBase.size()) return fail(corrupt());
    const unsigned distance = kDistanceBase[distance_symbol] + TX_TRY(bits(kDistanceExtra[distance_symbol]));
    // A distance may not reach back before the first byte written.
    if (distance > written_ || distance > kWindowSize) return fail(corrupt());
    copy_left_ = length;
    copy_distance_ = distance;
  }
  return produced;
}

}  // namespace tx::archive
