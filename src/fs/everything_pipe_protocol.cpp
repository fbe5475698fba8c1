/*
 * Encodes search requests into the pipe's binary form and decodes the replies. Integers travel low
 * byte first, and lengths use a form that grows with the value. A reply comes in chunks, each with
 * an 8-byte header of code and length; the reader loads one chunk at a time and hides the
 * boundaries, so a value may begin in one chunk and end in the next. Reads must follow the reply's
 * layout exactly, and the width of sizes has to be set before the first size is read. Waiting is
 * bounded by silence, not by total time.
 */
#include "fs/everything_pipe_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "fs/directory_listing.h"
#include "fs/everything_limits.h"

namespace tx::fs {
namespace {

constexpr std::uint32_t kSearchCommand = 7;
constexpr std::uint32_t kSearchFlagsBase = 0x4000;
constexpr std::uint32_t kSearchFlagRegex = 0x8;
// This caps what the tool is asked for. Items the caller later filters out are not replaced, so a
// search may end with fewer hits.
constexpr std::uint64_t kMaximumResults = 500;

// 100 announces another chunk after this one and 200 marks the last; other codes are treated as
// failures.
constexpr std::uint32_t kChunkMore = 100;
constexpr std::uint32_t kChunkLast = 200;

const char* const kTooLarge = "Everything pipe returned a length too large for this build.";

// Writes the lowest byte first whatever the host's byte order: 0x4008 as 32 bits becomes 08 40 00
// 00.
template <class T>
void append_pipe_integer(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::unexpected<Error> pipe_length_too_large() { return fail_text(ErrorKind::TooLarge, kTooLarge); }

// Waits up to `silence` until the socket is ready for `events`; ETIMEDOUT
// when it is not (a Unix socket never reports that code itself).
Result<void> await_pipe_socket(int fd, short events, std::chrono::milliseconds silence) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int count = ::poll(&ready, 1, static_cast<int>(silence.count()));
    // Poll also counts a hang-up or socket error as ready; the send or receive that follows then
    // reports it.
    if (count > 0) return {};
    if (count == 0) return fail_errno(ETIMEDOUT);
    // A signal restarts the wait with the full limit.
    if (errno != EINTR) return fail_errno(errno);
  }
}

// Appends exactly `count` bytes to `out`, in steps of what arrived.
Result<void> receive_pipe_bytes(int fd, std::uint64_t count, std::chrono::milliseconds silence,
                           std::string& out) {
  std::array<char, 65536> buffer;
  // The limit applies to each wait, so a slow transfer may take longer in total as long as bytes
  // keep coming.
  while (count > 0) {
    TX_TRY(await_pipe_socket(fd, POLLIN, silence));
    // Never asks for more than is still due, so the next chunk's header stays in the socket.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    const ssize_t got = ::recv(fd, buffer.data(), step, 0);
    if (got == 0) return fail_errno(EPIPE);  // the tool closed its end
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail_errno(errno);
    }
    out.append(buffer.data(), static_cast<std::size_t>(got));
    count -= static_cast<std::uint64_t>(got);
  }
  return {};
}

// A timeout gets its own wording and the Busy kind, and `what` is then not used; other errors keep
// their kind and are prefixed with it.
std::unexpected<Error> read_failure(std::string_view what, const Error& error,
                                    std::chrono::milliseconds silence) {
  if (error.os_code() == ETIMEDOUT) {
    return fail_text(ErrorKind::Busy,
                     fmt::format("Failed to read Everything pipe response: timed out after {} "
                                 "without data; the connection was dropped",
                                 describe_time_limit(silence)));
  }
  return fail_text(error.kind(), fmt::format("{}: {}", what, error.os_text()));
}

std::unexpected<Error> response_code_failure(std::uint32_t code) {
  switch (code) {
    case 400: return fail_text(ErrorKind::Invalid, "Everything pipe rejected the search request.");
    case 401: return fail_text(ErrorKind::Cancelled, "Everything pipe search was cancelled.");
    case 404: return fail_text(ErrorKind::NotFound, "Everything pipe property was not found.");
    case 500: return fail_text(ErrorKind::NoSpace, "Everything pipe server ran out of memory.");
    case 501:
      return fail_text(ErrorKind::Unsupported,
                       "Everything pipe command is not supported by this Everything build.");
    default:
      return fail_text(ErrorKind::Other, fmt::format("Unexpected Everything pipe response code {}", code));
  }
}

}  // namespace

// Each wider form starts where the narrower one ends and stores only the excess: 65,790 is 255 +
// 65,535, and 4,295,033,085 adds 4,294,967,295 to that. So 300 is written as FF 2D 00, since 300 -
// 255 = 45. The strict comparisons keep a stored value from being all ones, which would read as
// the mark for the next form.
void write_pipe_length(std::string& out, std::uint64_t count) {
  if (count < 255) {
    append_pipe_integer<std::uint8_t>(out, static_cast<std::uint8_t>(count));
    return;
  }
  append_pipe_integer<std::uint8_t>(out, 0xFF);
  if (count < 65'790) {
    append_pipe_integer<std::uint16_t>(out, static_cast<std::uint16_t>(count - 255));
    return;
  }
  append_pipe_integer<std::uint16_t>(out, 0xFFFF);
  if (count < 4'295'033'085ull) {
    append_pipe_integer<std::uint32_t>(out, static_cast<std::uint32_t>(count - 65'790));
    return;
  }
  append_pipe_integer<std::uint32_t>(out, 0xFFFF'FFFF);
  append_pipe_integer<std::uint64_t>(out, count - 4'295'033'085ull);
}

// The payload is built first because the header states its size. A 3-byte query gives 58 payload
// bytes: 4 for flags, 4 for the text and its length, 16 for the result range, 9 for the sort and
// 25 for the columns. With the 8-byte header the message has 66.
std::string build_everything_pipe_request(const SearchRequest& request, std::string_view query) {
  std::string payload;
  append_pipe_integer<std::uint32_t>(payload, kSearchFlagsBase | (request.is_regex ? kSearchFlagRegex : 0));
  write_pipe_length(payload, query.size());
  payload += query;
  append_pipe_integer<std::uint64_t>(payload, 0);  // first result
  append_pipe_integer<std::uint64_t>(payload, kMaximumResults);
  write_pipe_length(payload, 1);  // sort by path, ascending
  append_pipe_integer<std::uint32_t>(payload, kPipePropertyPath);
  append_pipe_integer<std::uint32_t>(payload, 0);
  // This count must equal the number of properties in the loop below, or the rest of the request
  // is misread.
  write_pipe_length(payload, 3);
  for (const std::uint32_t property : {kPipePropertyPath, kPipePropertySize, kPipePropertyAttributes}) {
    append_pipe_integer<std::uint32_t>(payload, property);
    append_pipe_integer<std::uint32_t>(payload, 0);
  }
  std::string message;
  append_pipe_integer<std::uint32_t>(message, kSearchCommand);
  append_pipe_integer<std::uint32_t>(message, static_cast<std::uint32_t>(payload.size()));
  message += payload;
  return message;
}

Result<void> send_pipe_bytes(int fd, std::string_view bytes, std::chrono::milliseconds silence) {
  while (!bytes.empty()) {
    TX_TRY(await_pipe_socket(fd, POLLOUT, silence));
    // MSG_NOSIGNAL: a tool that went away must not end our process with SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail_errno(errno);
    }
    // A send may take only part of the data; the remainder goes out on the next round after a new
    // wait.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Replaces the current chunk, which invalidates views into the old one. Once the last chunk has
// been taken, a further call fails at once instead of waiting for data that will not come.
Result<void> PipeReplyReader::next_chunk() {
  if (last_chunk_taken_) {
    return fail_text(ErrorKind::Corrupt,
                     "Everything pipe response ended before all result data was read.");
  }
  std::string header;
  if (auto received = receive_pipe_bytes(fd_, 8, silence_, header); !received)
    return read_failure("Failed to read Everything pipe response", received.error(), silence_);
  std::uint32_t code = 0;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    code |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[4 + i])) << (8 * i);
  }
  // Checked before the body is read, so an oversized length cannot make the buffer grow.
  if (length > kMaxEverythingPipeLength) return pipe_length_too_large();
  chunk_.clear();
  position_ = 0;
  if (auto received = receive_pipe_bytes(fd_, length, silence_, chunk_); !received)
    return read_failure("Failed to read Everything pipe response data", received.error(), silence_);
  // The code is judged only after the body has arrived, so a broken transfer is reported ahead of
  // the tool's own error code.
  if (code != kChunkMore && code != kChunkLast) return response_code_failure(code);
  // Refusing empty chunks ensures that a request for at least one byte always moves forward in the
  // loops below.
  if (chunk_.empty()) return fail_text(ErrorKind::Corrupt, "Everything pipe returned an empty response chunk.");
  last_chunk_taken_ = code == kChunkLast;
  return {};
}

// Returns at most `count` bytes, and fewer at the end of a chunk. The view points into the chunk
// buffer and lasts only until the next chunk is loaded, so callers use it before asking again.
Result<std::string_view> PipeReplyReader::take(std::uint64_t count) {
  if (position_ == chunk_.size()) TX_TRY(next_chunk());
  const std::size_t step =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk_.size() - position_));
  const std::string_view taken = std::string_view(chunk_).substr(position_, step);
  position_ += step;
  return taken;
}

// Joins pieces across chunks: for 4 bytes with 1 left in the chunk, it takes that 1 and then 3
// from the next.
Result<std::string> PipeReplyReader::read_bytes(std::uint64_t count) {
  std::string bytes;
  while (bytes.size() < count) bytes += TX_TRY(take(count - bytes.size()));
  return bytes;
}

Result<void> PipeReplyReader::skip_bytes(std::uint64_t count) {
  while (count > 0) count -= TX_TRY(take(count)).size();
  return {};
}

template <class T>
Result<T> PipeReplyReader::read_integer() {
  const std::string bytes = TX_TRY(read_bytes(sizeof(T)));
  T value = 0;
  // Each byte is widened to T before the shift, so the upper half of a 64-bit value is not lost.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i));
  return value;
}

Result<std::uint8_t> PipeReplyReader::read_u8() { return read_integer<std::uint8_t>(); }
Result<std::uint16_t> PipeReplyReader::read_u16() { return read_integer<std::uint16_t>(); }
Result<std::uint32_t> PipeReplyReader::read_u32() { return read_integer<std::uint32_t>(); }
Result<std::uint64_t> PipeReplyReader::read_u64() { return read_integer<std::uint64_t>(); }

Result<std::uint64_t> PipeReplyReader::read_size() {
  if (wide_sizes_) return read_u64();
  return TX_TRY(read_u32());
}

// Reverses `write_pipe_length`: FF 2D 00 reads as 45 + 255 = 300. An all-ones value at one width
// means the next wider one follows.
Result<std::uint64_t> PipeReplyReader::read_length() {
  std::uint64_t length = 0;
  if (const std::uint8_t byte = TX_TRY(read_u8()); byte < 0xFF) {
    length = byte;
  } else if (const std::uint16_t word = TX_TRY(read_u16()); word < 0xFFFF) {
    length = word + 255ull;
  } else if (const std::uint32_t dword = TX_TRY(read_u32()); dword < 0xFFFF'FFFF) {
    length = dword + 65'790ull;
  } else {
    const std::uint64_t qword = TX_TRY(read_u64());
    // Tested before adding, because the sum could wrap round to a small number and pass the limit
    // below.
    if (qword > std::numeric_limits<std::uint64_t>::max() - 4'295'033'085ull) return pipe_length_too_large();
    length = qword + 4'295'033'085ull;
  }
  if (length > kMaxEverythingPipeLength) return pipe_length_too_large();
  return length;
}

// The text is decoded only once all its bytes are joined, so a character split between two chunks
// stays whole.
Result<std::string> PipeReplyReader::read_text() {
  const std::uint64_t length = TX_TRY(read_length());
  const std::string bytes = TX_TRY(read_bytes(length));
  std::string text;
  append_lossy_utf8(text, bytes);
  return text;
}

Result<PipePropertyValue> PipeReplyReader::read_property_value(std::uint32_t property_flags,
                                                               std::uint8_t value_type) {
  // Either of the two low flag bits means the value was sent as text, whatever its type says.
  if ((property_flags & 0x3) != 0) return PipePropertyValue(TX_TRY(read_text()));
  switch (value_type) {
    case 8: case 9: case 10: case 14: case 15:
      return PipePropertyValue(TX_TRY(read_text()));
    case 1: case 20:
      return PipePropertyValue(PipeNumber32{TX_TRY(read_u8())});
    case 2: case 18:
      return PipePropertyValue(PipeNumber32{TX_TRY(read_u16())});
    case 3: case 4: case 17:
      return PipePropertyValue(PipeNumber32{TX_TRY(read_u32())});
    case 5:
      return PipePropertyValue(PipeNumber64{TX_TRY(read_u64())});
    case 11:
      // The width of this type follows the reply's size flag, unlike the fixed widths above.
      return PipePropertyValue(PipeNumber64{TX_TRY(read_size())});
    case 7:
      // Values not kept are still consumed to their exact length, so the next one starts at the
      // right byte. Type 16 gives its length in one byte, type 19 in two.
      TX_TRY(skip_bytes(8));
      return PipePropertyValue();
    case 16:
      TX_TRY(skip_bytes(TX_TRY(read_u8())));
      return PipePropertyValue();
    case 19:
      TX_TRY(skip_bytes(TX_TRY(read_u16())));
      return PipePropertyValue();
    default:
      // The length of an unknown type cannot be told, so the rest of the reply could not be
      // located and reading stops.
      return fail_text(ErrorKind::Unsupported,
                       fmt::format("Everything pipe returned unsupported property value type {}",
                                   value_type));
  }
}

}  // namespace tx::fs
