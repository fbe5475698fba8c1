// The desktop-search tool's pipe protocol as we speak it: little-endian
// integers, variable-length counts, one search request, and a reply that
// arrives as chunks and is read as one stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "fs/search_records.h"

namespace tx::fs {

// The largest length or count we accept from the tool. A larger one fails
// before anything is reserved for it: the request asks for 500 items, so
// only a broken or hostile peer announces more.
inline constexpr std::uint64_t kMaxEverythingPipeLength = 64ull << 20;

inline constexpr std::uint32_t kPipePropertyPath = 240;
inline constexpr std::uint32_t kPipePropertySize = 2;
inline constexpr std::uint32_t kPipePropertyAttributes = 8;
// Reply flag: every size value is 8 bytes wide rather than 4.
inline constexpr std::uint32_t kPipeReplyWideSizes = 0x4000;

// Appends a count in the protocol's length code: one byte below 255, else
// 0xFF and wider forms.
void write_pipe_length(std::string& out, std::uint64_t count);

// The whole request message: command 7, the payload length, the payload.
std::string build_everything_pipe_request(const SearchRequest& request, std::string_view query);

// One column of the reply: which property its values carry and how they
// are encoded.
struct PipeReplyProperty {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint8_t value_type = 0;
};

struct PipeNumber32 {
  std::uint32_t value = 0;
};
struct PipeNumber64 {
  std::uint64_t value = 0;
};
// Nothing (a skipped value), text, a number of at most 32 bits, a 64-bit number.
using PipePropertyValue = std::variant<std::monostate, std::string, PipeNumber32, PipeNumber64>;

// Reads the reply of one connected socket. Only the current chunk is held,
// and every buffer grows with the bytes that arrived, never by what the
// peer announced. Each read waits at most `silence` for the next bytes.
class PipeReplyReader {
 public:
  PipeReplyReader(int fd, std::chrono::milliseconds silence) : fd_(fd), silence_(silence) {}

  Result<std::string> read_bytes(std::uint64_t count);
  Result<void> skip_bytes(std::uint64_t count);
  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::uint32_t> read_u32();
  Result<std::uint64_t> read_u64();
  // 8 bytes when the reply flags hold 0x4000, else 4.
  Result<std::uint64_t> read_size();
  // A length code; beyond `kMaxEverythingPipeLength` it fails.
  Result<std::uint64_t> read_length();
  // A length code and that many bytes, as UTF-8 with U+FFFD for bad bytes.
  Result<std::string> read_text();
  Result<PipePropertyValue> read_property_value(std::uint32_t property_flags,
                                                std::uint8_t value_type);

  void set_wide_sizes(bool wide) { wide_sizes_ = wide; }

 private:
  Result<void> next_chunk();
  // Up to `count` bytes of the current chunk, the next one taken first when it is used up.
  Result<std::string_view> take(std::uint64_t count);
  template <class T>
  Result<T> read_integer();

  int fd_;
  std::chrono::milliseconds silence_;
  std::string chunk_;
  std::size_t position_ = 0;
  bool last_chunk_taken_ = false;
  bool wide_sizes_ = false;
};

// Sends every byte, waiting at most `silence` whenever the peer reads
// nothing; ETIMEDOUT when that passes.
Result<void> send_pipe_bytes(int fd, std::string_view bytes, std::chrono::milliseconds silence);

}  // namespace tx::fs
