// The recursive views in-process, on a tree made by make_size_tree.py (path
// in TX_SIZE_BENCH_DIR, else a tree of 20,000 files in 200 folders is made
// here): the stoppable folder size (alone and with helpers), the plain
// enumeration sum, the branch view (capped at 10,001 entries) and a size
// tree three levels deep.
#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/branch_view.h"
#include "fs/folder_size.h"
#include "fs/size_tree.h"

namespace {

class MadeTree {
 public:
  MadeTree()
      : path_(std::filesystem::temp_directory_path() / fmt::format("tx-size-bench-{}", ::getpid())) {
    for (int folder = 0; folder < 200; ++folder) {
      const auto at = path_ / fmt::format("group {}", folder % 10) / fmt::format("folder {}", folder);
      std::filesystem::create_directories(at);
      for (int i = 0; i < 100; ++i) std::ofstream(at / fmt::format("file_{}.dat", i)) << i;
    }
  }
  ~MadeTree() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string bench_tree() {
  if (const char* given = std::getenv("TX_SIZE_BENCH_DIR")) return given;
  static const MadeTree made;
  return made.path();
}

void BM_SumFolderSize(benchmark::State& state) {
  const std::string tree = bench_tree();
  const std::atomic<bool> not_aborted{false};
  for (auto _ : state) benchmark::DoNotOptimize(tx::fs::sum_folder_size(tree, not_aborted));
}
BENCHMARK(BM_SumFolderSize)->Unit(benchmark::kMillisecond);

// The command's form: idle threads of a pool join the walk.
void BM_SumFolderSizeShared(benchmark::State& state) {
  const std::string tree = bench_tree();
  const std::atomic<bool> not_aborted{false};
  boost::asio::thread_pool pool(16);
  const tx::fs::WorkSharing sharing{
      [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); },
      static_cast<unsigned>(state.range(0))};
  for (auto _ : state)
    benchmark::DoNotOptimize(tx::fs::sum_folder_size(tree, not_aborted, tx::fs::system_item_file_system(), sharing));
}
BENCHMARK(BM_SumFolderSizeShared)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SumEnumeratedSizes(benchmark::State& state) {
  const std::string tree = bench_tree();
  for (auto _ : state) benchmark::DoNotOptimize(tx::fs::sum_enumerated_sizes(tree));
}
BENCHMARK(BM_SumEnumeratedSizes)->Unit(benchmark::kMillisecond);

void BM_BranchView(benchmark::State& state) {
  const std::string tree = bench_tree();
  for (auto _ : state) {
    auto view = tx::fs::list_branch_view(tree);
    benchmark::DoNotOptimize(view);
    state.counters["entries"] = static_cast<double>(view->size());
  }
}
BENCHMARK(BM_BranchView)->Unit(benchmark::kMillisecond);

void BM_SizeTreeDepth3(benchmark::State& state) {
  const std::string tree = bench_tree();
  for (auto _ : state) {
    std::string json;
    tx::fs::scan_folder_tree(tree, 3)->write_json(json);
    benchmark::DoNotOptimize(json);
    state.counters["bytes"] = static_cast<double>(json.size());
  }
}
BENCHMARK(BM_SizeTreeDepth3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
