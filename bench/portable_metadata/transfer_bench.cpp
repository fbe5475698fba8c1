// Carrying metadata along: a folder of 100,000 labelled and tagged items
// remapped within its root and copied into another root, the preview of
// 1,000 selected items (with their mappings into another root) over a store
// of 100,000 keys, and the recovery of a journaled request of 10,000 items.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/recover_operation.h"
#include "portable_metadata/remap_metadata.h"
#include "portable_metadata/transfer_preview.h"

namespace {

namespace pm = tx::portable_metadata;

// Each benchmark declares this before its lock and other locals, so it is destroyed after them and
// takes both roots and everything else under the folder with it.
struct TransferBenchFolder {
  TransferBenchFolder() {
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a writable array and not a pointer to a literal.
    char pattern[] = "/tmp/tx-transfer-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    source = (folder / "source").string();
    destination = (folder / "destination").string();
  }
  ~TransferBenchFolder() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  std::string source;
  std::string destination;
};

// Items "<folder>/item-<i>", each with the label "review" and the tag "t1".
bool fill_transfer_folder(const std::string& root, const std::string& folder, std::size_t items) {
  auto store = pm::open_metadata_store(root);
  // One transaction covers the tag and both rows of every item, so 100,000 items cost one commit
  // instead of 200,000. BEGIN IMMEDIATE takes the write lock before the first insert, and OR
  // IGNORE lets a root that already has the tag be filled again.
  if (!store || !store->execute("BEGIN IMMEDIATE") ||
      !store->execute("INSERT OR IGNORE INTO tags VALUES ('t1', 'One', 'one', '#111')")) {
    return false;
  }
  auto label = store->prepare("INSERT INTO item_metadata VALUES (?1, 'review', ?2)");
  auto tag = store->prepare("INSERT INTO item_tags VALUES (?1, 't1', ?2)");
  if (!label || !tag) return false;
  const auto now = pm::now_rfc3339();
  for (std::size_t i = 0; i < items; ++i) {
    // Keys are relative to the root and have no leading slash: folder "big" and i = 7 give
    // "big/item-7".
    const auto key = fmt::format("{}/item-{}", folder, i);
    // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
    // comes first in each round; in the first round it changes nothing.
    label->reset();
    label->bind(1, key).bind(2, now);
    tag->reset();
    tag->bind(1, key).bind(2, now);
    if (!label->run() || !tag->run()) return false;
  }
  return static_cast<bool>(store->execute("COMMIT"));
}

// Removes labels, tag assignments and conflicts but leaves the row in tags. False means that the
// store could not be opened or the deletes failed.
bool clear_items(const std::string& root) {
  auto store = pm::open_metadata_store(root);
  return store && store->execute("DELETE FROM item_metadata; DELETE FROM item_tags; DELETE FROM label_conflicts");
}

void BM_RemapFolderWithinRoot(benchmark::State& state) {
  TransferBenchFolder folder;
  // A skip recorded before the loop leaves the loop with no iterations, so a failed fill is not
  // timed.
  if (!fill_transfer_folder(folder.source, "big", 100'000)) state.SkipWithError("the store cannot be filled");
  pm::MetadataRemapLock lock;
  bool there = false;
  for (auto _ : state) {
    // The folder swings between two names, so each round has all 100,000 keys to move: "big" to
    // "moved", then "moved" to "big". No folder of either name is made on disk here; only the keys
    // exist.
    const auto from = folder.source + (there ? "/moved" : "/big");
    const auto to = folder.source + (there ? "/big" : "/moved");
    const auto moved = pm::remap_item_metadata(lock, {.root_path = folder.source, .old_item_path = from,
                                                      .new_item_path = to, .destination_root_path = folder.source});
    if (!moved) state.SkipWithError(moved.error().text().c_str());
    there = !there;
  }
}
BENCHMARK(BM_RemapFolderWithinRoot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_RemapFolderIntoAnotherRoot(benchmark::State& state) {
  TransferBenchFolder folder;
  // Opening the destination store here keeps its first opening out of the timed loop.
  if (!fill_transfer_folder(folder.source, "big", 100'000) || !pm::open_metadata_store(folder.destination)) {
    state.SkipWithError("the stores cannot be made");
  }
  pm::MetadataRemapLock lock;
  for (auto _ : state) {
    // keep_source leaves the source rows in place, so the next iteration copies the same 100,000
    // items again.
    const auto copied = pm::remap_item_metadata(
        lock, {.root_path = folder.source, .old_item_path = folder.source + "/big",
               .new_item_path = folder.destination + "/in/big", .keep_source = true,
               .destination_root_path = folder.destination});
    if (!copied) state.SkipWithError(copied.error().text().c_str());
    // Clearing is not part of the measured copy. Without it, the second copy would meet the rows
    // of the first at the destination.
    state.PauseTiming();
    if (!clear_items(folder.destination)) state.SkipWithError("the destination cannot be cleared");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RemapFolderIntoAnotherRoot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_PreviewThousandItems(benchmark::State& state) {
  TransferBenchFolder folder;
  if (!fill_transfer_folder(folder.source, "big", 100'000) ||
      !fill_transfer_folder(folder.destination, "in", 1'000)) {
    state.SkipWithError("the stores cannot be filled");
  }
  std::vector<std::string> items;
  std::vector<pm::TransferPathMapping> mappings;
  // Every hundredth item is chosen, 1,000 in all, spread over the whole key range. Item 12300 maps
  // to "in/item-123", which the fill above has already labelled.
  for (std::size_t i = 0; i < 100'000; i += 100) {
    items.push_back(fmt::format("{}/big/item-{}", folder.source, i));
    mappings.push_back({items.back(), fmt::format("{}/in/item-{}", folder.destination, i / 100)});
  }
  for (auto _ : state) {
    const auto preview = pm::inspect_metadata_transfer(folder.source, items, folder.destination, mappings);
    // Each selected item has a label and each mapped destination has one too, so both counts must
    // be 1,000. Any other result means the preview did less or different work, and its time would
    // not be comparable.
    if (!preview || preview->labeled_items != 1'000 || preview->label_conflicts.size() != 1'000) {
      state.SkipWithError("unexpected preview");
    }
  }
}
BENCHMARK(BM_PreviewThousandItems)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecoverTenThousandItems(benchmark::State& state) {
  TransferBenchFolder folder;
  constexpr std::size_t kItems = 10'000;
  if (!fill_transfer_folder(folder.source, "docs", kItems) || !pm::open_metadata_store(folder.destination)) {
    state.SkipWithError("the stores cannot be made");
  }
  std::filesystem::create_directories(folder.destination + "/docs");
  // The temporary stream creates an empty file and closes it at the end of the statement, so
  // 10,000 files never hold descriptors together.
  for (std::size_t i = 0; i < kItems; ++i) std::ofstream(fmt::format("{}/docs/item-{}", folder.destination, i));
  const auto journal = folder.folder / "config" / pm::kJournalFileName;
  // The request is journaled once, outside the timing, and each iteration recovers the same
  // operation id. keep_source matches the setup, in which the source rows remain for every round.
  const auto prepared = pm::prepare_journal_operation(
      journal, "op",
      {{.root_path = folder.source, .source_path = folder.source + "/docs",
        .destination_path = folder.destination + "/docs", .keep_source = true, .transfer_labels = true,
        .transfer_tags = true}});
  if (!prepared) state.SkipWithError(prepared.error().text().c_str());
  for (auto _ : state) {
    const auto recovered = pm::recover_journal_operation(
        journal, {.operation_id = "op", .destination_root_path = folder.destination, .reviewed = true,
                  .transfer_labels = true, .transfer_tags = true});
    if (!recovered) state.SkipWithError(recovered.error().text().c_str());
    state.PauseTiming();
    if (!clear_items(folder.destination)) state.SkipWithError("the destination cannot be cleared");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecoverTenThousandItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
