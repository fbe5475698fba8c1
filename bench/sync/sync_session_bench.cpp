// A comparison session of 1,000,000 rows: a page at offsets 0, 500,000 and
// 990,000 in each sort order, a range and a preset over every row, and the
// time from a cancel to the error of a range and of a preset caught midway.
// The rows are written straight into a work database (the scan is measured
// against rsync by compare_vs_rsync.py).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "sync/sync_actions.h"
#include "sync/sync_comparison.h"
#include "sync/sync_database.h"
#include "sync/sync_page.h"

namespace {

using namespace tx::sync;
constexpr std::int64_t kRows = 1'000'000;

struct BigSession {
  std::filesystem::path folder;
  std::unique_ptr<SyncSessionRegistry> registry;
  SessionPointer session;

  // Order matters here: rows are inserted, then classified, then indexed and summed up, and the
  // session enters the registry only when it is marked complete.
  BigSession() {
    folder = std::filesystem::temp_directory_path() / fmt::format("tx-sync-bench-{}", ::getpid());
    registry = std::make_unique<SyncSessionRegistry>(folder);
    const auto database = registry->work_folder() / "sync-1-0.sqlite";
    if (!create_sync_database(database)) std::abort();
    session = std::make_shared<SyncSession>("sync-1-0", database, "/l", "/r", registry->take_generation());
    auto connection = open_sync_database(database).value();
    (void)connection.execute("BEGIN");
    auto insert = connection
                      .prepare("INSERT INTO rows (id,rel,name,extension,is_dir,left_is_dir,left_path,left_size,"
                               "left_modified,left_reparse,left_kind,right_is_dir,right_path,right_size,"
                               "right_modified,right_reparse,right_kind) VALUES (?1,?1,?2,?3,?4,?4,?5,?6,0,0,?7,"
                               "?4,?8,?9,0,0,?7)")
                      .value();
    for (std::int64_t i = 0; i < kRows; ++i) {
      // One row in ten is a folder, 100,000 in all.
      const bool dir = i % 10 == 0;
      // 7919 shares no factor with 1,000,000, so the product modulo kRows gives each number
      // exactly once, out of insertion order. Row 1 becomes "item0007919.txt" and row 3
      // "item0023757.jpg".
      const auto name = fmt::format("item{:07}.{}", (i * 7919) % kRows, dir ? "d" : i % 3 == 0 ? "jpg" : "txt");
      // Ten thousand parent folders receive 100 rows each.
      const auto rel = fmt::format("f{:04}/{}", i % 10'000, name);
      insert.reset();
      insert.bind(1, rel).bind(2, name).bind(3, dir ? "d" : i % 3 == 0 ? "jpg" : "txt");
      // Left and right sizes use different factors and so mostly differ: row 1 has 31 and 17. They
      // agree at multiples of 50,000, where both remainders are the same.
      insert.bind(4, std::int64_t{dir ? 1 : 0}).bind(5, "/l/" + rel).bind(6, (i * 31) % 100'000);
      insert.bind(7, dir ? "regular-directory" : "regular-file");
      // Every fourth row has no right path, which leaves 250,000 rows present on the left alone.
      if (i % 4 == 0) insert.bind_null(8); else insert.bind(8, "/r/" + rel);
      insert.bind(9, (i * 17) % 100'000);
      if (!insert.run()) std::abort();
    }
    insert = {};
    (void)connection.execute("COMMIT");
    if (!classify_sync_rows(connection, false, *session)) std::abort();
    // Building the indexes after the inserts and the classification spares those writes the upkeep
    // of each index.
    if (!create_sync_row_indexes(connection)) std::abort();
    *session->summary.lock() = read_sync_summary(connection).value();
    session->status.lock()->complete = true;
    registry->insert(session);
  }
  ~BigSession() {
    // The session and the registry are released before their folder is removed from under them.
    session.reset();
    registry.reset();
    std::filesystem::remove_all(folder);
  }
};

// The session is built at the first call and shared by the whole process. Each benchmark calls
// this before its loop, so the build is not timed, but actions written by one benchmark are still
// there for the next.
BigSession& big() {
  static BigSession instance;
  return instance;
}

const char* const kSorts[] = {"", "path", "type", "size"};

void BM_Page(benchmark::State& state) {
  auto& b = big();
  // Argument 0 picks the sort order and argument 1 the offset; each page asks for 100 rows.
  const SyncPageRequest request{b.session->id, b.session->generation, static_cast<std::uint64_t>(state.range(1)),
                                100, kSorts[state.range(0)], true, true, true, true, true, true, false};
  for (auto _ : state) benchmark::DoNotOptimize(read_sync_page(*b.registry, request).value());
  state.SetLabel(fmt::format("sort \"{}\" offset {}", kSorts[state.range(0)], state.range(1)));
}
// The product of four orders and three offsets registers twelve runs.
BENCHMARK(BM_Page)->ArgsProduct({{0, 1, 2, 3}, {0, 500'000, 990'000}})->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes id and generation from the session itself, so the same request serves the big session and
// the linked one in the cancel runs.
SetSyncActionRangeRequest range_of(const SessionPointer& session, std::string action) {
  return {session->id, session->generation, 0, kRows, std::move(action), "", true, true, true, true,
          true, true, false};
}

void BM_RangeOverEveryRow(benchmark::State& state) {
  auto& b = big();
  for (auto _ : state) {
    benchmark::DoNotOptimize(apply_sync_action_range(*b.registry, range_of(b.session, "copy-left-to-right")).value());
  }
}
BENCHMARK(BM_RangeOverEveryRow)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PresetOverEveryRow(benchmark::State& state) {
  auto& b = big();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        apply_sync_action_preset(*b.registry, {b.session->id, b.session->generation, "left-to-right"}).value());
  }
}
BENCHMARK(BM_PresetOverEveryRow)->Unit(benchmark::kMillisecond)->Iterations(1);

// A copy of the big session whose cancel flag the benchmark sets itself.
// Reported: milliseconds from the cancel to the command's error.
void cancel_midway(benchmark::State& state, bool preset) {
  auto& b = big();
  for (auto _ : state) {
    // A second name of the same file: the session deletes only its own names.
    const auto link = b.folder / "sync-9-0.sqlite";
    // A hard link gives the second session the same million rows without copying them. Both names
    // must be on one file system, which holds as they share b.folder.
    std::filesystem::create_hard_link(b.session->database_path, link);
    auto session = std::make_shared<SyncSession>("sync-9-0", link, "/l", "/r", 9);
    // A registry of its own, with its own work folder, keeps the linked session apart from the big
    // one.
    SyncSessionRegistry registry(b.folder / "cancel");
    registry.insert(session);
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The time is taken before the flag is set, so the measured span includes the moment of
      // setting it.
      cancelled_at = std::chrono::steady_clock::now();
      session->cancelled.store(true);
    });
    // The outcome is true when the command succeeded, which means the cancel did not stop it.
    const auto outcome = preset ? apply_sync_action_preset(registry, {"sync-9-0", 9, "none"}).has_value()
                                : apply_sync_action_range(registry, range_of(session, "none")).has_value();
    const auto ended = std::chrono::steady_clock::now();
    // Joining first makes the thread's write to cancelled_at visible here, and ensures there is
    // one even if the command ended early.
    canceller.join();
    // A command that ends before the cancel gives a negative time: an end at 150 ms and a cancel
    // at 200 ms give -50, and the next counter is then 1.
    state.counters["cancel_to_error_ms"] =
        std::chrono::duration<double, std::milli>(ended - cancelled_at).count();
    state.counters["finished_before_cancel"] = outcome ? 1 : 0;
    registry.remove("sync-9-0");
  }
}
void BM_CancelRange(benchmark::State& state) { cancel_midway(state, false); }
void BM_CancelPreset(benchmark::State& state) { cancel_midway(state, true); }
BENCHMARK(BM_CancelRange)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CancelPreset)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
