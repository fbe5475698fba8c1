// What a synchronisation costs per planned action beside the engines' own
// work: the plan built from 100,000 marked file rows and every row's status
// written, with engines that report each copy completed at once. The
// engines' copying is measured against rsync by sync_vs_rsync.py. Each
// row's folders are checked against the comparison's records on the way.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "appcontext/permission_context.h"
#include "core/app.h"
#include "operations/operation_registry.h"
#include "shell/headless_shell.h"
#include "sync/compared_folders.h"
#include "sync/sync_database.h"
#include "sync/sync_execution.h"
#include "test_support/temp_dir.h"

namespace {

using namespace tx::sync;
constexpr std::int64_t kPlannedRows = 100'000;

// Stands in for the real engines and touches nothing on disk, so the measured time is that of
// planning and of writing statuses.
class CompletingEngines final : public SyncEngines {
 public:
  std::optional<std::string> refuse_copy_pair(const SyncCopyPair&) override { return std::nullopt; }
  tx::Result<SyncCopyReport> copy(const SyncOperation&, std::span<const SyncCopyPair> pairs, bool,
                                  tx::records::LocalCopyConflictPolicy, bool) override {
    SyncCopyReport report{.message = "Copied"};
    // Results are keyed by source path, one per pair given, each "completed" and without an error
    // text.
    for (const auto& pair : pairs) report.items.emplace(pair.source, SyncCopyItem{"completed", std::nullopt});
    return report;
  }
  tx::Result<SyncDeleteReport> trash(const SyncOperation&, const std::string&) override {
    return SyncDeleteReport{.success = true};
  }
  bool ensure_free_space(const SyncOperation&, std::uint64_t, const std::string&) override { return true; }
};

void BM_PlanAndStatusesPerAction(benchmark::State& state) {
  tx::test::TempDir folder;
  // Emitted events are dropped, so no listener adds to the measured time.
  tx::shell::HeadlessShell shell([](const tx::shell::EmittedEvent&) {});
  tx::core::App app(shell,
                    std::make_shared<const tx::appcontext::PermissionContext>(
                        tx::appcontext::build_permission_context()),
                    {.config_dir = {.override_dir = folder.path()}, .runtime_workers = 1, .blocking_threads = 1});
  auto& registry = app.states().manage<tx::operations::OperationRegistry>();
  // The work folder lies inside the temporary folder. The registry is declared after that folder
  // and so is destroyed before it.
  SyncSessionRegistry sessions(folder.path() / "work");
  const auto database = sessions.work_folder() / "sync-1-0.sqlite";
  // Setup failures abort the process, since no figure from a half-built session would mean
  // anything.
  if (!create_sync_database(database)) std::abort();
  const std::string left = (folder.path() / "l").string();
  const std::string right = (folder.path() / "r").string();
  auto session = std::make_shared<SyncSession>("sync-1-0", database, left, right, sessions.take_generation());
  {
    // The inner scope ends this connection before the run opens the session's database for itself.
    auto connection = open_sync_database(database).value();
    (void)connection.execute("BEGIN");
    // The folders as the scans would have recorded them: the left one's
    // thousand subfolders, the right root alone (the copies make the rest).
    const auto recorded = [&](const std::string& path, std::string rel) {
      // The folder is really created and its device and inode numbers are recorded, because the
      // run compares them with what it finds on disk. Invented numbers would not match.
      std::filesystem::create_directories(path);
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) std::abort();
      return ComparedFolder{std::move(rel), {info.st_dev, info.st_ino}};
    };
    std::vector<ComparedFolder> left_folders{recorded(left, "")};
    for (int d = 0; d < 1000; ++d) {
      // Names run from "d000" to "d999", the same form that the rows below use for their parent
      // folder.
      const auto rel = fmt::format("d{:03}", d);
      left_folders.push_back(recorded(left + "/" + rel, rel));
    }
    const ComparedFolder right_root = recorded(right, "");
    if (!store_compared_folders(connection, SyncSide::Left, left_folders) ||
        !store_compared_folders(connection, SyncSide::Right, std::span(&right_root, 1))) {
      std::abort();
    }
    // The first parameter fills id, rel and name alike, so the relative path has to be unique.
    // Each row already carries its action and needs no separate marking step.
    auto insert = connection
                      .prepare("INSERT INTO rows (id,rel,name,is_dir,left_path,left_size,state,action) "
                               "VALUES (?1,?1,?1,0,?2,100,'unique-left','copy-left-to-right')")
                      .value();
    for (std::int64_t i = 0; i < kPlannedRows; ++i) {
      // The remainder picks the folder, which gives each of the thousand folders 100 rows: i =
      // 12345 becomes "d345/f012345.txt".
      const auto rel = fmt::format("d{:03}/f{:06}.txt", i % 1000, i);
      insert.reset();
      insert.bind(1, rel).bind(2, left + "/" + rel);
      if (!insert.run()) std::abort();
    }
    // Assigning an empty statement releases the prepared one while its connection is still open,
    // and before the commit.
    insert = {};
    (void)connection.execute("COMMIT");
  }
  sessions.insert(session);
  CompletingEngines engines;
  // The generation must be the one the session was made with, as it identifies this session
  // together with the id.
  const ExecuteSyncRequest request{session->id, session->generation, "sync-bench", {"copy-left-to-right"}, false,
                                   false};
  for (auto _ : state) {
    const auto result = execute_sync_session_task(sessions, app, registry, engines, request);
    // A run that completes fewer rows would make the cost per action look too low, so only a full
    // count is accepted.
    if (!result || result->completed != static_cast<std::uint64_t>(kPlannedRows)) {
      state.SkipWithError("the run did not complete every row");
      // SkipWithError does not leave a range-based loop by itself, hence the break.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPlannedRows);
  // The rate flag divides the actions by the measured seconds and the invert flag turns that over
  // into seconds per action: 300,000 actions in 1.5 seconds give 0.000005.
  state.counters["us_per_action"] = benchmark::Counter(
      static_cast<double>(kPlannedRows) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlanAndStatusesPerAction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
