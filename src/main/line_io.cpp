/*
 * Writes whole lines with gathered writes and splits input into lines of bounded length. On the
 * reading side, next() looks for a line feed in buffer_ and, when there is none, has read_chunk()
 * fill chunk_ and keep_chunk() append it. The offsets begin_ and scanned_ carry the position from
 * one call to the next, and skipping_ marks a refused line whose remainder is still arriving.
 */
#include "main/line_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace tx::host {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

}  // namespace

void LineWriter::write_line(std::span<const std::string_view> parts) {
  // The line feed goes out with the parts from a buffer of its own: joining
  // them first would copy a reply of hundreds of megabytes once more.
  char newline = '\n';
  std::vector<iovec> pending;
  pending.reserve(parts.size() + 1);
  for (const std::string_view part : parts) {
    if (!part.empty()) pending.push_back({const_cast<char*>(part.data()), part.size()});
  }
  pending.push_back({&newline, 1});
  std::size_t first = 0;
  std::lock_guard lock(mutex_);
  while (first < pending.size()) {
    const ssize_t n = ::writev(fd_, pending.data() + first, static_cast<int>(pending.size() - first));
    if (n < 0 && errno == EINTR) continue;
    // Returning here leaves last_write_ alone, so a failed line does not count as progress.
    if (n <= 0) return;  // the reader went away; nothing left to tell it
    auto written = static_cast<std::size_t>(n);
    // A write may stop inside a part. With parts of 10 and 5 bytes and 12 written, the first is
    // passed, and the second resumes 2 bytes in with 3 left.
    while (first < pending.size() && written >= pending[first].iov_len) {
      written -= pending[first].iov_len;
      ++first;
    }
    if (first < pending.size()) {
      pending[first].iov_base = static_cast<char*>(pending[first].iov_base) + written;
      pending[first].iov_len -= written;
    }
  }
  last_write_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

LineReader::LineReader(int fd, std::size_t max_line_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes), chunk_(kChunkBytes) {
  // Without the pipe, stop() does nothing and read_chunk() polls the input alone.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

LineReader::~LineReader() {
  for (int end : stop_pipe_) {
    if (end >= 0) ::close(end);
  }
}

void LineReader::stop() {
  if (stop_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_pipe_[1], &byte, 1);
  }
}

std::optional<Line> LineReader::next() {
  for (;;) {
    if (skipping_) {
      const auto newline = buffer_.find('\n', begin_);
      if (newline == std::string::npos) {
        buffer_.clear();
        begin_ = scanned_ = 0;
        if (at_end_) return std::nullopt;
      } else {
        skipping_ = false;
        begin_ = scanned_ = newline + 1;
      }
    }
    if (!skipping_) {
      // The search starts at scanned_, so a long line is not searched again from its start with
      // every chunk.
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        if (newline - begin_ > max_line_bytes_) {
          begin_ = scanned_ = newline + 1;
          return Line{LineStatus::TooLong, {}};
        }
        return take_line(newline);
      }
      scanned_ = buffer_.size();
      if (scanned_ - begin_ > max_line_bytes_) {
        drop_pending_line();
        return Line{LineStatus::TooLong, {}};
      }
      if (at_end_) {
        // A last line without a line feed still counts: "a\nb" gives "a" and "b", while "a\n"
        // gives only "a".
        if (begin_ == buffer_.size()) return std::nullopt;
        return take_line(buffer_.size());
      }
    }
    if (!read_chunk()) return std::nullopt;
    if (!at_end_ && !keep_chunk()) return Line{LineStatus::OutOfMemory, {}};
  }
}

bool LineReader::read_chunk() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, stop_pipe_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Looked at before the input, so a stop wins even when more data is ready.
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      at_end_ = true;
      chunk_size_ = 0;
    } else {
      chunk_size_ = static_cast<std::size_t>(n);
    }
    return true;
  }
}

bool LineReader::keep_chunk() {
  if (begin_ > 0) {
    buffer_.erase(0, begin_);
    scanned_ -= begin_;
    begin_ = 0;
  }
  try {
    buffer_.append(chunk_.data(), chunk_size_);
    return true;
  } catch (const std::bad_alloc&) {
    // Frees the pending line first, which makes room to keep the chunk; next() then searches it
    // for the line feed that ends the skipping.
    drop_pending_line();
    // The chunk may hold the end of the line and the lines after it.
    buffer_.assign(chunk_.data(), chunk_size_);
    return false;
  }
}

Line LineReader::take_line(std::size_t end) {
  const std::size_t after = end < buffer_.size() ? end + 1 : end;
  Line line;
  try {
    // Only a line at the very start of the buffer can take its memory along. The rest is copied
    // before anything changes, so if that allocation fails, the offsets still step past this line.
    if (begin_ == 0 && end >= kChunkBytes) {
      // A long line leaves with the buffer's memory instead of as a copy;
      // the few bytes read after it move to a fresh buffer.
      std::string rest = buffer_.substr(after);
      buffer_.resize(end);
      line.text = std::move(buffer_);
      buffer_ = std::move(rest);
      begin_ = scanned_ = 0;
      return line;
    }
    line.text.assign(buffer_, begin_, end - begin_);
  } catch (const std::bad_alloc&) {
    line = Line{LineStatus::OutOfMemory, {}};
  }
  begin_ = scanned_ = after;
  return line;
}

void LineReader::drop_pending_line() {
  // Swapped with an empty string because clear() would normally keep the capacity.
  std::string().swap(buffer_);
  begin_ = scanned_ = 0;
  skipping_ = true;
}

}  // namespace tx::host
