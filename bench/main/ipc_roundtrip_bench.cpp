// IPC round trips through the headless host: one call at a time (latency) and
// many calls in flight (throughput), for a synchronous and an asynchronous
// command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

class HostProcess {
 public:
  HostProcess() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    char config_template[] = "/tmp/tx-bench-XXXXXX";
    config_dir_ = ::mkdtemp(config_template);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(TX_HEADLESS_PATH, TX_HEADLESS_PATH, "--config-dir", config_dir_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
  }
  ~HostProcess() {
    ::close(to_host_);
    std::string rest;
    while (read_line(rest)) {
    }
    ::close(from_host_);
    ::waitpid(pid_, nullptr, 0);
    std::system(fmt::format("rm -rf '{}'", config_dir_).c_str());
  }

  void send(const std::string& lines) {
    std::size_t written = 0;
    while (written < lines.size()) {
      const ssize_t n = ::write(to_host_, lines.data() + written, lines.size() - written);
      if (n <= 0) throw std::runtime_error("host closed its input");
      written += static_cast<std::size_t>(n);
    }
  }

  bool read_line(std::string& line) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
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
  std::string config_dir_;
};

std::string call_line(long id, const std::string& command, const std::string& args) {
  return fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, command, args) + "\n";
}

const std::string kSync = "is_development_build";
const std::string kAsync = "path_exists";
const std::string kAsyncArgs = R"({"path":"/tmp"})";

void BM_RoundTripOneAtATime(benchmark::State& state, const std::string& command, const std::string& args) {
  HostProcess host;
  std::string line;
  long id = 0;
  for (auto _ : state) {
    host.send(call_line(++id, command, args));
    if (!host.read_line(line)) state.SkipWithError("host ended");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RoundTripsInFlight(benchmark::State& state, const std::string& command, const std::string& args) {
  HostProcess host;
  const long batch = state.range(0);
  std::string lines;
  for (long id = 0; id < batch; ++id) lines += call_line(id, command, args);
  std::string line;
  for (auto _ : state) {
    host.send(lines);
    for (long i = 0; i < batch; ++i) {
      if (!host.read_line(line)) state.SkipWithError("host ended");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK_CAPTURE(BM_RoundTripOneAtATime, sync, kSync, std::string("{}"))->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripOneAtATime, async, kAsync, kAsyncArgs)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripsInFlight, sync, kSync, std::string("{}"))->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripsInFlight, async, kAsync, kAsyncArgs)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
