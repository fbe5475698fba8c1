// Many threads at once, as the sanitizers should see them: workers that
// register, report, ask and poll, against the interface's commands, and
// many reporters against the throttle.
#include <fmt/format.h>

#include <random>

#include "operations/operation_events.h"
#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

// In the first test threads 0 to 15 are workers and the other 48 play the interface; in the
// throttle test all 64 report.
constexpr int kThreads = 64;
constexpr int kWorkers = 16;

class RegistryConcurrency : public ::testing::Test, public OperationsWorld {};

TEST_F(RegistryConcurrency, WorkersAndTheInterfaceMeetAndLeaveNothingBehind) {
  std::atomic<bool> stop{false};
  // Holds the number of each worker's newest operation, so that the interface threads can aim at
  // ids that are live or about to be.
  std::array<std::atomic<int>, kWorkers> latest{};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;

  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 0; !stop.load(); ++k) {
        const std::string id = fmt::format("w{}-{}", w, k);
        // Stored before the admission, so commands can already hit the id while it is being
        // admitted and registered.
        latest[w].store(k);
        auto admission = registry_.admit(id, "copy");
        // A refusal only moves on to the next number. Once the application closes, the loop keeps
        // being refused until stop is set.
        if (!admission) continue;
        auto control = registry_.register_operation_control(id);
        if (!control) continue;
        emit_operation_start(app(), id, "copy", 3, 0);
        for (std::uint64_t item = 0; item < 3; ++item) {
          // Leaving the items early still leads to the finish below, so an operation that was
          // registered is also ended.
          if (emit_operation_paused_ack(*control, app(), id)) break;
          emit_operation_progress(app(), id, "copy", "item", {item, 3, 0, 0});
          const auto answer = registry_.request_operation_prompt(
              app(), id, {.operation = "copy", .choices = {"skip", "abort"}}, false);
          if (!answer || answer->choice == PromptChoice::Abort) break;
        }
        (void)finish_registered_operation(registry_, id, app(), "copy",
                                          records::FileOperationOutcome{.success = true});
        finished += 1;
      }
    });
  }
  for (int t = kWorkers; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's index: each thread draws its own repeatable sequence, though the
      // interleaving still differs between runs.
      std::mt19937 random(static_cast<unsigned>(t));
      while (!stop.load()) {
        const int w = static_cast<int>(random() % kWorkers);
        // Aims at the current operation or the one after it. With latest at 5, worker 3 is
        // addressed as "w3-5" or "w3-6", and the second may not exist yet, which races the command
        // against registration.
        const std::string id = fmt::format("w{}-{}", w, latest[w].load() + static_cast<int>(random() % 2));
        const json::Value op = {{"opId", id}};
        switch (random() % 7) {
          case 0: run("cancel_operation", op); break;
          case 1: run("pause_operation", op); break;
          case 2: run("resume_operation", op); break;
          case 3: run("respond_operation_prompt", {{"opId", id}, {"choice", "skip"}}); break;
          case 4: run("register_operation", {{"opId", fmt::format("page-{}", t)}}); break;
          // The returned admission is a temporary, gone at the end of this statement, so each
          // round takes and drops one.
          case 5: (void)registry_.admit(fmt::format("config-{}", t), "config"); break;
          default: run("respond_operation_prompt", {{"opId", id}, {"choice", "abort"}}); break;
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  // However slow the machine, the soak ends with an operation finished.
  EXPECT_TRUE(eventually([&] { return finished.load() > 0; })) << "a worker to finish an operation";
  // A close with cancel ends every wait, and then nothing new can register.
  EXPECT_EQ(run("begin_app_close", {{"cancel", true}}), "ok null");
  // Set only after the close. A worker held in a pause or a question does not look at this flag,
  // and the join below would wait for it forever.
  stop.store(true);
  for (auto& thread : threads) thread.join();

  EXPECT_GT(finished.load(), 0);
  // All threads are joined by now, so nothing may still count as active, and the close can be
  // committed.
  EXPECT_EQ(run("app_close_status"), "ok false");
  EXPECT_EQ(run("commit_app_close"), "ok null");
}

TEST(ProgressThrottleLoad, ManyReportersOnAThousandIdsStayWithinTheInterval) {
  constexpr int kIds = 1000;
  // One counter per id, raised by the listener below. Atomic because 64 reporters can cause events
  // at once, and declared before the fixture so that it outlives the listener.
  std::array<std::atomic<int>, kIds> sent{};
  tx::test::TempDir config;
  tx::test::AppFixture fixture(core::AppOptions{.config_dir = {.override_dir = config.path()}},
                               [&](const shell::EmittedEvent& event) {
                                 if (event.event != "op-progress") return;
                                 // {"op_id":"id-123",…
                                 const auto& text = event.payload_json;
                                 // Skips the three characters of "id-" to reach the digits, which
                                 // run up to the closing quote: "id-123" gives 123, the index of
                                 // its counter.
                                 const auto start = text.find("id-") + 3;
                                 sent[std::stoi(text.substr(start, text.find('"', start) - start))] += 1;
                               });
  fixture.app().states().manage<OperationRegistry>();  // the system clock
  std::vector<std::string> ids;
  for (int i = 0; i < kIds; ++i) ids.push_back(fmt::format("id-{}", i));

  std::atomic<bool> stop{false};
  // Taken before the first reporter starts and read again after the last has joined, so the
  // measured span covers every report and the limit below is never too tight.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      for (std::uint64_t n = 0; !stop.load(); ++n) {
        // Each thread walks through all the ids from its own offset: thread 0 starts at 0, thread
        // 1 at 37, thread 63 at 331 (2331 modulo 1000). Their paths overlap, so several threads
        // report on the same id.
        const std::string& id = ids[(t * 37 + n) % kIds];
        emit_operation_progress(fixture.app(), id, "copy", "f", {n, 0, 0, 0});
      }
    });
  }
  std::this_thread::sleep_for(1s);
  stop.store(true);
  for (auto& reporter : reporters) reporter.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int most = 0;
  for (const auto& count : sent) most = std::max(most, count.load());
  // More than one event for some id shows that the throttle lets later reports through and does
  // not stop at the first.
  EXPECT_GT(most, 1);
  // 12.5 a second is one event each 80 ms, and the extra 1 is the first report, which does not
  // wait. A run of 1.0 s therefore allows 1 + 12 = 13 events for an id.
  EXPECT_LE(most, 1 + static_cast<int>(12.5 * seconds)) << "in " << seconds << " s";
}

}  // namespace
}  // namespace tx::operations::test
