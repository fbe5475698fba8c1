// The queue state's list operations, as registration and the close use them.
#include "operations/operation_queue_state.h"

#include <gtest/gtest.h>

namespace tx::operations {
namespace {

TEST(OperationQueueState, ANewQueueIsEmptyAndAccepting) {
  OperationQueueState queue;
  EXPECT_FALSE(queue.is_claimed_entry("a"));
  EXPECT_FALSE(queue.is_retired_id("a"));
  EXPECT_TRUE(queue.accepting);
  EXPECT_FALSE(queue.holds_work());
  EXPECT_TRUE(queue.drain_pending_entries().empty());
}

TEST(OperationQueueState, RetiringAndRemovingClaimedEntries) {
  OperationQueueState queue;
  queue.claimed.emplace("head", ClaimedQueueEntry{"head", json::Value::object(), true});
  queue.claimed.emplace("by-id", ClaimedQueueEntry{"by-id", json::Value::object(), false});
  queue.head = "head";

  EXPECT_FALSE(queue.retire_claimed_entry("pending"));  // not claimed: nothing retired
  EXPECT_FALSE(queue.is_retired_id("pending"));
  EXPECT_TRUE(queue.retire_claimed_entry("by-id"));
  EXPECT_FALSE(queue.retire_claimed_entry("by-id"));  // already retired
  queue.retire_id("anything");
  EXPECT_TRUE(queue.is_retired_id("anything"));

  EXPECT_TRUE(queue.remove_claimed_entry("by-id"));
  EXPECT_EQ(queue.head, "head");  // an entry claimed by id leaves the head alone
  EXPECT_TRUE(queue.remove_claimed_entry("head"));
  EXPECT_EQ(queue.head, std::nullopt);  // a later head claim can succeed
  EXPECT_FALSE(queue.remove_claimed_entry("head"));
}

TEST(OperationQueueState, DrainingTakesThePendingEntriesInOrder) {
  OperationQueueState queue;
  queue.pending.push_back({"1", json::Value::object()});
  queue.pending.push_back({"2", json::Value::array()});
  EXPECT_TRUE(queue.holds_work());
  const auto drained = queue.drain_pending_entries();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].id, "1");
  EXPECT_EQ(drained[1].id, "2");
  EXPECT_TRUE(queue.pending.empty());
  queue.set_accepting(false);
  EXPECT_FALSE(queue.accepting);
}

}  // namespace
}  // namespace tx::operations
