// Opening an existing metadata store (with its schema step), the member
// records of a journal snapshot read from and written to text, and the
// overlays of a listed folder: its body alone (as records and as the reply's
// text), and the name detection alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

#include "json/json.h"
#include "labelled_store.h"
#include "portable_metadata/item_overlays.h"
#include "portable_metadata/metadata_records.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/metadata_transfer_records.h"

namespace {

namespace pm = tx::portable_metadata;

class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/tx-metadata-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  ~BenchRoot() { std::filesystem::remove_all(folder_); }
  const std::string& path() const { return folder_; }

 private:
  std::string folder_;
};

// The opening alone: the closing is left out of the time. As the last
// connection of the store it checkpoints the log and removes the log files,
// which the next opening makes again (both in BM_OpenAndCloseStore).
void BM_OpenExistingStore(benchmark::State& state) {
  BenchRoot root;
  if (!pm::open_metadata_store(root.path())) state.SkipWithError("the store cannot be made");
  for (auto _ : state) {
    auto store = pm::open_metadata_store(root.path());
    if (!store) state.SkipWithError("the store cannot be opened");
    benchmark::DoNotOptimize(store->handle());
    state.PauseTiming();
    store = tx::Result<tx::platform::SqliteConnection>();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenExistingStore)->UseRealTime();

// With argument 1 another connection has the store open meanwhile (another
// command or instance): the closing one is not the last.
void BM_OpenAndCloseStore(benchmark::State& state) {
  BenchRoot root;
  auto other = pm::open_metadata_store(root.path());
  if (!other) state.SkipWithError("the store cannot be made");
  if (state.range(0) == 0) other = tx::Result<tx::platform::SqliteConnection>();
  for (auto _ : state) {
    auto store = pm::open_metadata_store(root.path());
    if (!store) state.SkipWithError("the store cannot be opened");
    benchmark::DoNotOptimize(store->handle());
  }
}
BENCHMARK(BM_OpenAndCloseStore)->Arg(0)->Arg(1)->UseRealTime();

// The members a journal snapshot holds: the request and the root's catalogs.
struct SnapshotLike {
  pm::JournalRequest request;
  std::vector<pm::LabelWorkflow> workflows;
  std::vector<pm::LabelDefinition> labels;
  std::vector<pm::TagDefinition> tags;
};

}  // namespace

template <>
struct tx::json::RecordTraits<SnapshotLike> {
  static constexpr std::string_view name = "SnapshotLike";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("request", &SnapshotLike::request),
      required("workflows", &SnapshotLike::workflows),
      required("labels", &SnapshotLike::labels),
      required("tags", &SnapshotLike::tags),
  };
};

namespace {

// About 10 MB of text: a few hundred workflows, their labels and the tags.
std::vector<SnapshotLike> make_snapshots() {
  std::vector<SnapshotLike> snapshots;
  for (int s = 0; s < 48; ++s) {
    SnapshotLike snapshot;
    snapshot.request = {"/home/user/Photos", fmt::format("/home/user/Photos/Trip {}/IMG_{:04}.JPG", s, s),
                        fmt::format("/media/backup/Photos/Trip {}/IMG_{:04}.JPG", s, s), s % 2 == 0, true, true,
                        tx::records::LabelConflictPolicy::Review, std::nullopt};
    for (int w = 0; w < 20; ++w) {
      const auto workflow = fmt::format("workflow-{}-{}", s, w);
      snapshot.workflows.push_back({workflow, fmt::format("Workflow «{}»", w), w * 10});
      for (int l = 0; l < 40; ++l) {
        std::optional<std::string> next;
        if (l < 39) next = fmt::format("{}-label-{}", workflow, l + 1);
        snapshot.labels.push_back({fmt::format("{}-label-{}", workflow, l), workflow, fmt::format("Label {}", l),
                                   "#60a5fa", "Work has started but is not ready.", l * 10,
                                   l % 5 == 0 ? std::optional<std::string>("Ctrl+" + std::to_string(l % 10)) : std::nullopt,
                                   next, l == 39});
      }
    }
    for (int t = 0; t < 200; ++t) {
      snapshot.tags.push_back({fmt::format("tag-{}-{}", s, t), fmt::format("Tag \"{}\" é", t),
                               fmt::format("tag-{}", t), "#ef4444"});
    }
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

const std::vector<SnapshotLike>& snapshots() {
  static const auto made = make_snapshots();
  return made;
}

void BM_ReadSnapshotMembersFromText(benchmark::State& state) {
  const auto text = tx::json::to_text(snapshots());
  for (auto _ : state) {
    auto read = tx::json::from_text<std::vector<SnapshotLike>>(text);
    benchmark::DoNotOptimize(read.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadSnapshotMembersFromText)->Unit(benchmark::kMillisecond);

void BM_WriteSnapshotMembersIntoReusedBuffer(benchmark::State& state) {
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    tx::json::append_text(buffer, snapshots());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_WriteSnapshotMembersIntoReusedBuffer)->Unit(benchmark::kMillisecond);

// The body of get_item_overlays for a 10,000-item folder of a store of
// 100,000 labelled and tagged items, its store opened afresh each call.
void BM_ReadItemOverlays(benchmark::State& state) {
  BenchRoot root;
  const auto store_root = root.path() + "/root";
  if (!tx::bench::fill_labelled_store(store_root, 100'000)) state.SkipWithError("the store cannot be filled");
  const auto paths = tx::bench::labelled_folder(store_root, 3);
  for (auto _ : state) {
    auto overlays = pm::read_item_overlays(store_root, paths);
    if (!overlays || overlays->size() != paths.size()) state.SkipWithError("the overlays were not read");
    benchmark::DoNotOptimize(overlays->size());
  }
}
BENCHMARK(BM_ReadItemOverlays)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same as the command answers it: the reply's text written record by record.
void BM_ReadItemOverlaysReply(benchmark::State& state) {
  BenchRoot root;
  const auto store_root = root.path() + "/root";
  if (!tx::bench::fill_labelled_store(store_root, 100'000)) state.SkipWithError("the store cannot be filled");
  const auto paths = tx::bench::labelled_folder(store_root, 3);
  for (auto _ : state) {
    auto reply = pm::read_item_overlays_reply(store_root, paths);
    if (!reply || reply->size() < 1'000'000) state.SkipWithError("the overlays were not read");
    benchmark::DoNotOptimize(reply->data());
  }
}
BENCHMARK(BM_ReadItemOverlaysReply)->UseRealTime()->Unit(benchmark::kMillisecond);

// Detection alone over the names of one listed folder.
void BM_DetectMediaStacks(benchmark::State& state) {
  const auto paths = tx::bench::labelled_folder("/home/user/Photos", 3);
  for (auto _ : state) {
    auto detected = pm::detect_media_stacks("/home/user/Photos", paths);
    if (detected.stacks.size() != paths.size() / 2) state.SkipWithError("the pairs were not found");
    benchmark::DoNotOptimize(detected.stacks.data());
  }
}
BENCHMARK(BM_DetectMediaStacks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
