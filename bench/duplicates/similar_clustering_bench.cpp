// Clustering of fingerprints by the similar scan: pictures of which a fifth
// are near copies of others (a few bits apart, turned), the rest spread
// evenly over the 64 bits, at the default threshold; on the scan's thread
// alone and with the index's queries on workers of a pool, as the scan runs
// them.
#include <benchmark/benchmark.h>

#include <random>

#include "core/blocking_pool.h"
#include "duplicates/image_fingerprints.h"
#include "duplicates/similar_scan.h"

namespace {

std::vector<tx::duplicates::ImageFingerprint> make_prints(std::size_t count) {
  std::mt19937_64 random(1);
  std::vector<tx::duplicates::ImageFingerprint> prints(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& print = prints[i];
    if (i % 5 == 4) {
      // A copy of an earlier picture, a few bits off, in another orientation.
      print = prints[random() % i];
      std::rotate(print.hashes.begin(), print.hashes.begin() + 3, print.hashes.end());
      for (int flips = 0; flips < 3; ++flips) print.hashes[0] ^= std::uint64_t{1} << (random() % 64);
      continue;
    }
    for (auto& hash : print.hashes) hash = random();
    print.aspect_ratio = 1.0 + static_cast<double>(random() % 100) / 100.0;
  }
  return prints;
}

std::uint32_t distance(const tx::duplicates::ImageFingerprint& a, const tx::duplicates::ImageFingerprint& b) {
  return tx::duplicates::min_orientation_distance(a.hashes, b.hashes);
}

void BM_Cluster(benchmark::State& state) {
  const auto prints = make_prints(static_cast<std::size_t>(state.range(0)));
  const auto workers = static_cast<unsigned>(state.range(1));
  tx::core::BlockingPool pool(64);
  tx::duplicates::ScanWorkers ahead;
  if (workers > 0) ahead = {[&pool](std::function<void()> job) { pool.post(std::move(job)); }, workers};
  for (auto _ : state) {
    auto clusters = tx::duplicates::cluster_fingerprints(prints, 8, &distance, {}, ahead);
    benchmark::DoNotOptimize(clusters);
  }
}
BENCHMARK(BM_Cluster)
    ->ArgsProduct({{10'000, 20'000, 100'000}, {0, 8}})
    ->ArgNames({"prints", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
