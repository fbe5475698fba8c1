// The headless host driven over its standard input and output, as the
// benchmarks that time whole calls use it: lines written, reply lines read.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tx::bench {

class HostPipe {
 public:
  HostPipe(const char* host_path, const std::string& config_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(host_path, host_path, "--config-dir", config_dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
  }
  // Ends the host's input and reads what it still writes until it exits.
  ~HostPipe() {
    ::close(to_host_);
    char chunk[65536];
    while (::read(from_host_, chunk, sizeof chunk) > 0) {
    }
    ::close(from_host_);
    ::waitpid(pid_, nullptr, 0);
  }
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  void send(const std::string& lines) {
    std::size_t written = 0;
    while (written < lines.size()) {
      const ssize_t n = ::write(to_host_, lines.data() + written, lines.size() - written);
      if (n <= 0) throw std::runtime_error("host closed its input");
      written += static_cast<std::size_t>(n);
    }
  }

  // The next line the host wrote (a reply or an event); false once it ended.
  bool read_line(std::string& line) {
    for (;;) {
      // A reply of megabytes comes in many chunks: each byte is looked at once.
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::read(from_host_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
};

}  // namespace tx::bench
