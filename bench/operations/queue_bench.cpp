// The queue's steps in process: an entry's whole life in the queue
// (enqueue, head claim, its operation registered and unregistered, finish) and the snapshot the interface reads, with
// stored values as big as those of a ten-source copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "json/json.h"
#include "operations/operation_registry.h"
#include "operations/prepared_operation_records.h"

namespace {

using tx::operations::OperationRegistry;
using tx::operations::PreparedLocalOperation;
using tx::records::LocalObjectIdentity;

// What the local preparation stores for a copy of ten files.
tx::json::Value ten_source_copy() {
  PreparedLocalOperation prepared;
  prepared.request.sources.reserve(10);
  for (int index = 0; index < 10; ++index) {
    prepared.request.sources.push_back(fmt::format("/home/user/photos/2026/holiday-{:03}.jpg", index));
    LocalObjectIdentity identity{.volume_serial = 2049,
                                 .size = 4'000'000U + static_cast<unsigned>(index),
                                 .last_write_time = 134'000'000'000'000'000ULL,
                                 .attributes = 32,
                                 .object_kind = "regular-file"};
    identity.file_id[0] = static_cast<std::uint8_t>(index);
    prepared.sources.push_back(identity);
  }
  prepared.request.destination = "/media/backup/photos";
  prepared.request.profile_id = "default";
  prepared.destination = LocalObjectIdentity{.volume_serial = 2065, .attributes = 16,
                                             .object_kind = "regular-directory"};
  return tx::json::to_json_value(prepared);
}

void BM_EnqueueClaimFinish(benchmark::State& state) {
  OperationRegistry registry;
  const tx::json::Value stored = state.range(0) != 0 ? ten_source_copy() : tx::json::Value::object();
  std::uint64_t next = 0;
  for (auto _ : state) {
    std::string id = fmt::format("entry-{}", next++);
    auto queued = registry.enqueue_operation(id, stored);
    auto claimed = registry.claim_next_queued_operation();
    // The claimed entry's own command starts and ends its operation.
    auto started = registry.register_operation_control(id);
    registry.unregister_operation(id);
    auto finished = registry.finish_queued_operation(id);
    if (!queued || !claimed || !*claimed || !started || !finished || !*finished) {
      state.SkipWithError("a queue step refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "ten-source values" : "empty values");
}
BENCHMARK(BM_EnqueueClaimFinish)->Arg(0)->Arg(1);

void BM_SnapshotOfPending(benchmark::State& state) {
  OperationRegistry registry;
  const tx::json::Value stored = ten_source_copy();
  for (int index = 0; index < 10'000; ++index) {
    if (!registry.enqueue_operation(fmt::format("entry-{}", index), stored)) {
      state.SkipWithError("enqueue refused");
      return;
    }
  }
  const bool written = state.range(0) != 0;
  for (auto _ : state) {
    auto snapshot = registry.snapshot_operation_queue();
    if (written) {
      std::string text = tx::json::to_text(snapshot);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetLabel(written ? "snapshot and its reply text" : "snapshot");
}
BENCHMARK(BM_SnapshotOfPending)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
