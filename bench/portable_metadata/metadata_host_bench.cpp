// Labelling 100,000 distinct items of one managed root through the headless
// host, the calls pipelined: every call opens the store, writes one row and
// closes it. The overlays of a 10,000-item folder in a store of 100,000
// labelled and tagged items, one call at a time once the host runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "labelled_store.h"

namespace {

class HostProcess {
 public:
  explicit HostProcess(const std::string& config_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(TX_HEADLESS_PATH, TX_HEADLESS_PATH, "--config-dir", config_dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
  }
  ~HostProcess() {
    if (to_host_ >= 0) ::close(to_host_);
    char chunk[65536];
    while (::read(from_host_, chunk, sizeof chunk) > 0) {
    }
    ::close(from_host_);
    ::waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& lines) {
    std::size_t written = 0;
    while (written < lines.size()) {
      const ssize_t n = ::write(to_host_, lines.data() + written, lines.size() - written);
      if (n <= 0) throw std::runtime_error("host closed its input");
      written += static_cast<std::size_t>(n);
    }
  }

  // Counts reply lines until `count` came; the number of error replies.
  std::size_t read_replies(std::size_t count) {
    std::size_t lines = 0, errors = 0;
    std::string pending;
    std::size_t scanned = 0;  // a reply of megabytes comes in many chunks: each byte is looked at once
    char chunk[65536];
    while (lines < count) {
      const ssize_t n = ::read(from_host_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("host ended early");
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t begin = 0;
      for (std::size_t end; (end = pending.find('\n', std::max(begin, scanned))) != std::string::npos;
           begin = end + 1) {
        const std::string_view line(pending.data() + begin, end - begin);
        if (!line.starts_with("{\"id\"")) continue;  // an event
        ++lines;
        if (line.find("\"err\"") != std::string_view::npos && ++errors <= 3) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }
      }
      pending.erase(0, begin);
      scanned = pending.size();
    }
    return errors;
  }

 private:
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
};

void BM_LabelDistinctItemsThroughTheHost(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  char pattern[] = "/tmp/tx-metadata-host-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const auto root = (folder / "root").string();
  std::filesystem::create_directories(folder / "config");
  std::string lines;
  for (std::size_t i = 0; i < items; ++i) {
    lines += fmt::format(
        R"({{"id":{},"cmd":"set_item_label","args":{{"rootPath":"{}","itemPath":"{}/Folder {}/IMG_{:06}.JPG","labelId":"review"}},"window":"main"}})",
        i, root, root, i % 100, i);
    lines += '\n';
  }
  for (auto _ : state) {
    HostProcess host((folder / "config").string());
    std::thread writer([&] { host.send(lines); });
    const auto errors = host.read_replies(items);
    writer.join();
    if (errors != 0) state.SkipWithError("some calls failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LabelDistinctItemsThroughTheHost)->Arg(100'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The host is started, and answers one call, before the timing begins.
void BM_ItemOverlaysThroughTheHost(benchmark::State& state) {
  char pattern[] = "/tmp/tx-metadata-host-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const auto root = (folder / "root").string();
  std::filesystem::create_directories(folder / "config");
  if (!tx::bench::fill_labelled_store(root, 100'000)) state.SkipWithError("the store cannot be filled");
  std::string paths;
  for (const auto& path : tx::bench::labelled_folder(root, 3)) paths += (paths.empty() ? "\"" : ",\"") + path + "\"";
  const auto call = [&](std::size_t id) {
    return fmt::format(R"({{"id":{},"cmd":"get_item_overlays","args":{{"rootPath":"{}","itemPaths":[{}]}},"window":"main"}})",
                       id, root, paths) + "\n";
  };
  {
    HostProcess host((folder / "config").string());
    host.send(call(0));
    if (host.read_replies(1) != 0) state.SkipWithError("the first call failed");
    std::size_t id = 1;
    for (auto _ : state) {
      host.send(call(id++));
      if (host.read_replies(1) != 0) state.SkipWithError("a call failed");
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ItemOverlaysThroughTheHost)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
