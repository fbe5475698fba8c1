// IPC round trips through the headless host: one call at a time (latency) and
// many calls in flight (throughput), for a synchronous and an asynchronous
// command.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_pipe.h"

namespace {

// The host with a configuration folder of its own, removed afterwards.
class HostProcess {
 public:
  // Relies on config_dir_ being declared before pipe_: members are initialized in that order, and
  // the host needs the folder's path. The pipe is built in place because HostPipe cannot be
  // copied.
  HostProcess() : config_dir_(make_config_dir()), pipe_(std::in_place, TX_HEADLESS_PATH, config_dir_) {}
  ~HostProcess() {
    // Ends the host and waits for its exit first, so it is no longer using the folder when that is
    // removed.
    pipe_.reset();
    std::system(fmt::format("rm -rf '{}'", config_dir_).c_str());
  }

  void send(const std::string& lines) { pipe_->send(lines); }
  bool read_line(std::string& line) { return pipe_->read_line(line); }

 private:
  static std::string make_config_dir() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char config_template[] = "/tmp/tx-bench-XXXXXX";
    if (::mkdtemp(config_template) == nullptr) throw std::runtime_error("mkdtemp");
    return config_template;
  }

  std::string config_dir_;
  std::optional<tx::bench::HostPipe> pipe_;
};

// Inserts both texts unescaped, so args must already be JSON. The newline ends the request.
std::string call_line(long id, const std::string& command, const std::string& args) {
  return fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, command, args) + "\n";
}

const std::string kSync = "is_development_build";
const std::string kAsync = "path_exists";
const std::string kAsyncArgs = R"({"path":"/tmp"})";

// Takes the next line as the reply without checking its id, so it counts on a host that writes
// nothing else.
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

// Replies are only counted, so their order does not matter, and ids can repeat because a batch is
// fully answered before the next is sent. Nothing is read until the whole batch is written, so a
// much larger one depends on the host still taking input while replies wait.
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

// Wall time is used because the work happens in another process, which this one's CPU time would
// miss.
BENCHMARK_CAPTURE(BM_RoundTripOneAtATime, sync, kSync, std::string("{}"))->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripOneAtATime, async, kAsync, kAsyncArgs)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripsInFlight, sync, kSync, std::string("{}"))->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTripsInFlight, async, kAsync, kAsyncArgs)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
