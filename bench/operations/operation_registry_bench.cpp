// The registry's hot paths in process: admitting and releasing (the guard
// every mutating command takes), the progress throttle's decision (called
// for every item or chunk a worker handles), and how soon an answer wakes a
// worker waiting on a prompt.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "appcontext/permission_context.h"
#include "core/app.h"
#include "operations/operation_registry.h"
#include "shell/headless_shell.h"
#include "test_support/temp_dir.h"

namespace {

using tx::operations::OperationPhase;
using tx::operations::OperationRegistry;
using tx::operations::PromptChoice;

OperationRegistry& shared_registry() {
  static OperationRegistry registry;
  return registry;
}

// One admission and its release per iteration; each thread under a key of
// its own, as concurrent operations are.
void BM_AdmissionAndRelease(benchmark::State& state) {
  OperationRegistry& registry = shared_registry();
  const std::string key = fmt::format("copy-{}", state.thread_index());
  for (auto _ : state) {
    auto admission = registry.admit(key, "copy");
    benchmark::DoNotOptimize(admission);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmissionAndRelease)->Threads(1)->Threads(16)->UseRealTime();

// Decisions for 1,000 operations reported on in turn; most are refused,
// as they are when workers report every chunk.
void BM_ThrottleDecision(benchmark::State& state) {
  OperationRegistry registry;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(fmt::format("op-{}", i));
  std::size_t next = 0;
  for (auto _ : state) {
    const bool pass = registry.progress_throttle().should_emit_progress(
        ids[next], OperationPhase::Executing, false);
    benchmark::DoNotOptimize(pass);
    if (++next == ids.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThrottleDecision);

// From the answer's delivery to the moment the waiting worker has it back.
// Reported as the median over the iterations, in microseconds.
void BM_PromptAnswerToWake(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  tx::test::TempDir config;
  std::atomic<bool> asked{false};
  tx::shell::HeadlessShell shell([&](const tx::shell::EmittedEvent& event) {
    if (event.event == "op-prompt") asked.store(true);
  });
  tx::core::App app(shell,
                    std::make_shared<const tx::appcontext::PermissionContext>(
                        tx::appcontext::build_permission_context()),
                    {.config_dir = {.override_dir = config.path()}, .runtime_workers = 1, .blocking_threads = 1});
  auto& registry = app.states().manage<OperationRegistry>();
  if (!registry.register_operation_control("op")) state.SkipWithError("register failed");

  std::vector<double> latencies;
  for (auto _ : state) {
    asked.store(false);
    std::atomic<Clock::rep> woke{0};
    std::thread worker([&] {
      auto answer = registry.request_operation_prompt(
          app, "op", {.operation = "copy", .choices = {"skip"}}, false);
      woke.store(Clock::now().time_since_epoch().count());
      benchmark::DoNotOptimize(answer);
    });
    while (!asked.load()) std::this_thread::yield();
    // Let the worker reach its wait before the answer comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto delivered = Clock::now();
    registry.deliver_prompt_choice("op", PromptChoice::Skip);
    worker.join();
    const auto latency = Clock::duration(woke.load()) - delivered.time_since_epoch();
    latencies.push_back(std::chrono::duration<double, std::micro>(latency).count());
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  std::ranges::sort(latencies);
  if (!latencies.empty()) state.counters["median_us"] = latencies[latencies.size() / 2];
}
BENCHMARK(BM_PromptAnswerToWake)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
