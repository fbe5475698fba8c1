// Line-oriented I/O on file descriptors for the headless host: whole lines
// out under one lock, lines in until end of input or until stopped.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tx::host {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes the line and a line feed in one piece, whatever thread calls.
  void write_line(std::string line);

 private:
  int fd_;
  std::mutex mutex_;
};

class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; nullopt at end of input or after stop().
  std::optional<std::string> next();
  // Makes a blocked next() return nullopt; callable from any thread.
  void stop();

 private:
  int fd_;
  int stop_pipe_[2] = {-1, -1};
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool at_end_ = false;
};

}  // namespace tx::host
