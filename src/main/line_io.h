// Line-oriented I/O on file descriptors for the headless host: whole lines
// out under one lock, lines in until end of input or until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tx::host {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes the line and a line feed in one piece, whatever thread calls.
  void write_line(std::string_view line) { write_line(std::span(&line, 1)); }
  // The same for a line given in parts, written without joining them.
  void write_line(std::span<const std::string_view> parts);
  // When the last line was written whole (or the writer was made): the host
  // takes a long silence after the end of input for calls that are blocked.
  std::chrono::steady_clock::time_point last_write() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_write_.load()));
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::atomic<std::chrono::steady_clock::rep> last_write_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

enum class LineStatus : std::uint8_t {
  Complete,     // `text` holds the line
  TooLong,      // longer than the reader's bound
  OutOfMemory,  // the line could not be held
};

// A line that is not Complete has no text; the reader skips what is left of
// it, up to the next line feed, without keeping those bytes.
struct Line {
  LineStatus status = LineStatus::Complete;
  std::string text;
};

class LineReader {
 public:
  // Lines longer than `max_line_bytes` (line feed not counted) are refused:
  // the reader never holds more than that plus one read's worth.
  LineReader(int fd, std::size_t max_line_bytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; nullopt at end of input or after stop().
  std::optional<Line> next();
  // Makes a blocked next() return nullopt; callable from any thread.
  void stop();

 private:
  // Waits for input and reads one chunk into chunk_; false once stopped.
  // Sets at_end_ (and reads nothing) at end of input.
  bool read_chunk();
  // Adds the chunk to the pending line; false when it could not be held.
  bool keep_chunk();
  // The pending bytes [begin_, end) as a line; the line feed at `end`, if
  // any, is consumed with it.
  Line take_line(std::size_t end);
  // Drops the pending line and gives its memory back; the rest of the line
  // is then skipped as it arrives.
  void drop_pending_line();

  int fd_;
  std::size_t max_line_bytes_;
  int stop_pipe_[2] = {-1, -1};
  std::vector<char> chunk_;
  std::size_t chunk_size_ = 0;
  // Bytes read but not yet returned start at begin_; [begin_, scanned_)
  // holds no line feed.
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;
  bool skipping_ = false;
  bool at_end_ = false;
};

}  // namespace tx::host
