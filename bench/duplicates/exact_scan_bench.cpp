// The exact scan in process over a tree made by make_media_tree.py, without
// the host: the walk, the samples and the full digests, on the scan's thread
// alone and with pool workers. Where the time goes (perf record) is easier
// to read here than through the host. Each run is followed by one whose
// groups are digested member after member, for comparison.
//   exact_scan_bench ROOT [WORKERS [RUNS]]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/blocking_pool.h"
#include "duplicates/content_digests.h"
#include "duplicates/exact_scan.h"

int main(int argc, char** argv) {
  using namespace tx;
  if (argc < 2) {
    std::fprintf(stderr, "usage: exact_scan_bench ROOT [WORKERS [RUNS]]\n");
    return 2;
  }
  const unsigned workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  core::BlockingPool pool(std::max(4u, 4 * workers));
  duplicates::ScanWorkers scan_workers;
  if (workers > 0) scan_workers = {[&pool](std::function<void()> job) { pool.post(std::move(job)); }, workers};
  duplicates::DuplicateMediaScanRequest request{.root = argv[1], .recursive = true, .pictures = true, .videos = true};
  duplicates::FingerprintStrategy one_by_one = duplicates::exact_content_strategy();
  one_by_one.alike_full_digests = nullptr;
  for (int run = 0; run < 2 * runs; ++run) {
    const bool side_by_side = run % 2 == 0;
    const auto start = std::chrono::steady_clock::now();
    auto result = duplicates::scan_exact_duplicates(
        request, side_by_side ? duplicates::exact_content_strategy() : one_by_one, nullptr, {}, scan_workers);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().text().c_str());
      return 1;
    }
    std::printf("%-13s %u workers: %zu groups, %llu hashed, %.1f ms\n",
                side_by_side ? "side by side," : "one by one,", workers, result->groups.size(),
                static_cast<unsigned long long>(result->stats.hashed_files), ms);
  }
  return 0;
}
