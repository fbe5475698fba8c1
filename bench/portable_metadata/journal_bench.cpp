// The metadata journal's bodies on a root of 100,000 labelled and tagged
// items: preparing a journaled move of the whole root, backing its store up,
// and listing a journal of 10,000 operations.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "labelled_store.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/root_backups.h"

namespace {

namespace pm = tx::portable_metadata;

constexpr std::size_t kItems = 100'000;

struct JournalBenchFolder {
  JournalBenchFolder() {
    char pattern[] = "/tmp/tx-journal-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    root = (folder / "root").string();
  }
  ~JournalBenchFolder() { std::filesystem::remove_all(folder); }
  std::filesystem::path journal(std::size_t run) const {
    return folder / fmt::format("config-{}", run) / "metadata-operations.sqlite";
  }
  std::filesystem::path folder;
  std::string root;
};

pm::JournalRequest whole_root_move(const std::string& root) {
  return {.root_path = root, .source_path = root, .destination_path = "/elsewhere/root", .transfer_labels = true,
          .transfer_tags = true};
}

void BM_PrepareWholeRootOfLabelledItems(benchmark::State& state) {
  JournalBenchFolder bench;
  if (!tx::bench::fill_labelled_store(bench.root, kItems)) return state.SkipWithError("store not made");
  std::size_t run = 0;
  for (auto _ : state) {
    auto prepared = pm::prepare_journal_operation(bench.journal(run++), "op", {whole_root_move(bench.root)});
    if (!prepared) return state.SkipWithError(prepared.error().text().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_PrepareWholeRootOfLabelledItems)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SnapshotRootOfLabelledItems(benchmark::State& state) {
  JournalBenchFolder bench;
  if (!tx::bench::fill_labelled_store(bench.root, kItems)) return state.SkipWithError("store not made");
  std::size_t run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto journal = bench.journal(run++);
    auto prepared = pm::prepare_journal_operation(journal, "op", {whole_root_move(bench.root)});
    if (!prepared) return state.SkipWithError(prepared.error().text().c_str());
    state.ResumeTiming();
    auto backup = pm::snapshot_journal_root(journal, "op", bench.root);
    if (!backup) return state.SkipWithError(backup.error().text().c_str());
  }
}
BENCHMARK(BM_SnapshotRootOfLabelledItems)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ListTenThousandOperations(benchmark::State& state) {
  JournalBenchFolder bench;
  if (!tx::bench::fill_labelled_store(bench.root, 10)) return state.SkipWithError("store not made");
  const auto journal = bench.journal(0);
  // One real capture of ten items, then 10,000 rows holding it.
  if (!pm::prepare_journal_operation(journal, "op-0", {whole_root_move(bench.root)})) {
    return state.SkipWithError("prepare failed");
  }
  {
    auto connection = pm::open_metadata_journal(journal);
    if (!connection || !connection->execute(
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 9999) "
                           "INSERT INTO operations SELECT 'op-' || i, created_at, snapshot, NULL FROM n, operations "
                           "WHERE id = 'op-0'")) {
      return state.SkipWithError("rows not made");
    }
  }
  for (auto _ : state) {
    auto listed = pm::list_journal_operations(journal);
    if (!listed || listed->size() != 10'000) return state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListTenThousandOperations)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
