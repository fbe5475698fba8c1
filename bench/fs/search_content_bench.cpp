// The content test on one 8 MiB text file, the size at which it stops
// reading. The file is $TX_SEARCH_BENCH_FILE when set (so the peer
// comparison in search_vs_peers.sh reads the same bytes), else one written
// here: 8 MiB of ASCII lines without the needle, so every byte is looked at.
// With $TX_SEARCH_BENCH_TREE set, also the whole native search of that tree
// for "zebra crossing" in process (the walk and its content tests, without
// the host's start).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/content_match.h"
#include "fs/native_search.h"

namespace {

std::string bench_file() {
  if (const char* given = std::getenv("TX_SEARCH_BENCH_FILE")) return given;
  const std::string path = (std::filesystem::temp_directory_path() / "tx-search-content-bench.txt").string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string line = "The Quick brown fox jumps over the lazy dog, 0123456789 times a day\n";
  for (std::size_t written = 0; written < tx::fs::kContentBytesRead; written += line.size()) out << line;
  return path;
}

void run(benchmark::State& state, tx::fs::SearchRequest request) {
  static const std::string path = bench_file();
  auto criteria = tx::fs::prepare_search_criteria(request);
  tx::fs::ContentMatcher matcher(*criteria);
  for (auto _ : state) {
    auto result = matcher.match(AT_FDCWD, path.c_str(), false);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(tx::fs::kContentBytesRead));
}

void BM_CaseInsensitiveText(benchmark::State& state) { run(state, {.content_query = "zebra crossing"}); }
void BM_CaseSensitiveText(benchmark::State& state) {
  run(state, {.content_query = "zebra crossing", .content_case_sensitive = true});
}
void BM_WholeWords(benchmark::State& state) { run(state, {.content_query = "fox", .content_whole_words = true,
                                                          .content_not_contains = true}); }
void BM_Regex(benchmark::State& state) { run(state, {.content_query = "zebra\\s+cross", .content_regex = true}); }
void BM_Utf8AndUtf16(benchmark::State& state) {
  run(state, {.content_query = "zebra crossing", .content_utf16 = true});
}
void BM_HexBytes(benchmark::State& state) { run(state, {.content_query = "7A 65 62 72 61", .content_hex = true}); }

void BM_TreeSearch(benchmark::State& state) {
  const char* tree = std::getenv("TX_SEARCH_BENCH_TREE");
  if (tree == nullptr) {
    state.SkipWithError("TX_SEARCH_BENCH_TREE is not set");
    return;
  }
  for (auto _ : state) {
    auto hits = tx::fs::run_native_search({.path = tree, .content_query = "zebra crossing"});
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK(BM_CaseInsensitiveText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaseSensitiveText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Regex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8AndUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
