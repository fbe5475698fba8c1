// The listing body in-process, by stage, on a folder made by
// make_listing_folder.py (path in TX_LISTING_BENCH_DIR, else a small one is
// made here): collecting (reads), sorting included, and the JSON reply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/directory_listing.h"

namespace {

// A folder of 20,000 items made for this run and removed at exit.
class MadeFolder {
 public:
  MadeFolder() : path_(std::filesystem::temp_directory_path() /
                       fmt::format("tx-listing-bench-{}", ::getpid())) {
    std::filesystem::create_directories(path_);
    for (int i = 0; i < 20'000; ++i) {
      const auto name = fmt::format("Document {} (final copy).pdf", i);
      if (i % 5 == 0) {
        std::filesystem::create_directory(path_ / name);
      } else {
        std::ofstream(path_ / name) << i;
      }
    }
  }
  ~MadeFolder() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string bench_folder() {
  if (const char* given = std::getenv("TX_LISTING_BENCH_DIR")) return given;
  static const MadeFolder made;
  return made.path();
}

void BM_CollectAndSort(benchmark::State& state) {
  const std::string folder = bench_folder();
  for (auto _ : state) {
    auto listing = tx::fs::collect_directory_listing(folder, std::nullopt);
    benchmark::DoNotOptimize(listing);
    state.counters["items"] = static_cast<double>(listing->size());
  }
}
BENCHMARK(BM_CollectAndSort)->Unit(benchmark::kMillisecond);

void BM_WriteJson(benchmark::State& state) {
  const auto listing = tx::fs::collect_directory_listing(bench_folder(), std::nullopt);
  for (auto _ : state) {
    std::string json;
    listing->write_json(json);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

void BM_WholeReply(benchmark::State& state) {
  const std::string folder = bench_folder();
  for (auto _ : state) {
    auto json = tx::fs::list_directory_json(folder, std::nullopt);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WholeReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
