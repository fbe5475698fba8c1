// Labelling 100,000 distinct items of one managed root through the headless
// host, the calls pipelined: every call opens the store, writes one row and
// closes it. The overlays of a 10,000-item folder in a store of 100,000
// labelled and tagged items, one call at a time once the host runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "host_pipe.h"
#include "labelled_store.h"

namespace {

// Counts reply lines until `count` came; the number of error replies.
std::size_t read_replies(tx::bench::HostPipe& host, std::size_t count) {
  std::size_t lines = 0, errors = 0;
  std::string line;
  while (lines < count) {
    if (!host.read_line(line)) throw std::runtime_error("host ended early");
    if (line.find("\"id\"") == std::string::npos) continue;  // an event
    ++lines;
    if (line.find("\"err\"") != std::string::npos && ++errors <= 3) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  return errors;
}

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
    tx::bench::HostPipe host(TX_HEADLESS_PATH, (folder / "config").string());
    std::thread writer([&] { host.send(lines); });
    const auto errors = read_replies(host, items);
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
    tx::bench::HostPipe host(TX_HEADLESS_PATH, (folder / "config").string());
    host.send(call(0));
    if (read_replies(host, 1) != 0) state.SkipWithError("the first call failed");
    std::size_t id = 1;
    for (auto _ : state) {
      host.send(call(id++));
      if (read_replies(host, 1) != 0) state.SkipWithError("a call failed");
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ItemOverlaysThroughTheHost)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
