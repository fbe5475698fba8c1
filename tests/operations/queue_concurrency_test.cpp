// Thirty-two threads on one queue, as the sanitizers should see them:
// enqueueing, claiming, moving, removing and ending entries while workers
// register claimed ids and closes begin and end. The queue's invariants
// are checked under its lock all along.
#include <fmt/format.h>

#include <random>
#include <set>

#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

// Stresses the registry by letting threads with fixed roles work on one shared pool of ids for two
// seconds, while the main thread repeatedly inspects the queue for states that must not occur.
// Faults are counted in an atomic and judged after the threads have joined. A last cancelling
// close then shows that whatever state the threads left can still be cleared.
constexpr int kQueueThreads = 32;
constexpr int kQueueIds = 2048;

class QueueConcurrency : public ::testing::Test, public OperationsWorld {};

std::string some_id(std::mt19937& random) { return fmt::format("entry-{:05}", random() % kQueueIds); }

TEST_F(QueueConcurrency, InvariantsHoldUnderEveryInterleaving) {
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<int> claims{0};
  std::set<std::string> retired_seen;  // only the checker touches it

  const auto check = [&] {
    // The callback runs under the queue's lock, so pending, claimed, head and retired all belong
    // to the same moment; separate reads could report faults that never existed.
    registry_.with_queue([&](OperationQueueState& queue) {
      std::set<std::string> pending;
      for (const QueueEntry& entry : queue.pending) {
        if (!pending.insert(entry.id).second) ++violations;  // twice pending
        if (queue.claimed.contains(entry.id)) ++violations;  // pending and claimed
      }
      // A head must name a claimed entry, and that entry must carry the head flag itself.
      if (queue.head) {
        const auto head = queue.claimed.find(*queue.head);
        if (head == queue.claimed.end() || !head->second.head) ++violations;
      }
      // Collects retired ids over all checks, so an id seen as retired once counts as a fault if
      // it is pending or claimed at any later check.
      for (const std::string& id : queue.retired) retired_seen.insert(id);
      for (const std::string& id : retired_seen) {
        if (pending.contains(id) || queue.claimed.contains(id)) ++violations;
      }
    });
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kQueueThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, such as 3 * 7919 = 23757 for thread 3, repeat each thread's choices from run
      // to run; the interleaving still varies.
      std::mt19937 random(static_cast<unsigned>(t) * 7919U);
      while (!stop.load()) {
        const std::string id = some_id(random);
        // Eight roles over 32 threads give four threads to each case, and eight to enqueueing,
        // which has two.
        switch (t % 8) {
          case 0:
          case 1:
            (void)registry_.enqueue_operation(id, json::Value::object());
            break;
          case 2: {
            auto claimed = random() % 2 ? registry_.claim_next_queued_operation()
                                        : registry_.claim_queued_operation(id);
            // Two tests in one: the call succeeded, and it returned an entry rather than finding
            // nothing to claim.
            if (claimed && *claimed) ++claims;
            break;
          }
          case 3:
            (void)registry_.move_queued_operation(id, some_id(random));
            if (random() % 4 == 0) registry_.remove_queued_operation(id);
            break;
          case 4: {
            // A worker: the claimed entry's own command starts and ends.
            auto control = registry_.register_operation_control(id);
            // Registration can be refused, for instance while another thread has a close under
            // way; the worker then tries another id.
            if (!control) break;
            control->started().store(true);
            registry_.unregister_operation(id);
            (void)registry_.finish_queued_operation(id);
            break;
          }
          case 5:
            switch (random() % 4) {
              case 0: (void)registry_.abandon_queued_operation(id); break;
              case 1: (void)registry_.resolve_interrupted_operation(id); break;
              case 2: (void)registry_.finish_queued_operation(id); break;
              default: registry_.cancel_operation_tree(id); break;
            }
            break;
          case 6: {
            // The random part makes a fresh child id nearly every time, and the prefix keeps it
            // apart from the entry ids.
            const std::string child = fmt::format("child-{}-{}", t, random());
            if (registry_.prepare_composite_child(id, child)) {
              // The release below runs whether or not the child could register, or the parent
              // would keep a child that no one ends.
              if (auto running = registry_.register_operation_control(child)) {
                registry_.unregister_operation(child);
              }
              (void)registry_.release_composite_child(child);
            }
            (void)registry_.record_queue_failure(id, "failed");
            registry_.dismiss_queue_failure(id);
            break;
          }
          default:
            // Closes are rare, one round in 64, and each is withdrawn again, since enqueueing is
            // refused while one lasts. The other rounds take snapshots.
            if (random() % 64 == 0) {
              (void)registry_.begin_app_close(random() % 2 == 0);
              std::this_thread::yield();
              registry_.abandon_app_close();
            } else {
              (void)registry_.snapshot_operation_queue();
            }
            break;
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    check();
    std::this_thread::sleep_for(1ms);
  }
  stop.store(true);
  // Joining comes before the last check and before the locals the threads hold by reference go
  // away.
  for (std::thread& thread : threads) thread.join();
  check();
  EXPECT_EQ(violations.load(), 0);
  // Guards against an empty success: without a single claim the invariants would hold for lack of
  // activity.
  EXPECT_GT(claims.load(), 0);

  // Everything can still be ended: a close that cancels leaves nothing.
  ASSERT_TRUE(registry_.begin_app_close(true));
  EXPECT_EQ(registry_.snapshot_operation_queue().pending.size(), 0U);
  const auto running = registry_.snapshot_operation_queue().running;
  // Entries may still be listed as running, but none may have a control that waits for admission,
  // as the close would leave it waiting.
  for (const auto& entry : running) {
    const auto control = registry_.get_operation_control(entry.id);
    EXPECT_TRUE(!control || !control->awaiting_admission().load()) << entry.id;
  }
}

}  // namespace
}  // namespace tx::operations::test
