// The queue's steps on the registry: every transition an entry makes and
// every refusal, with the records and prompt slots that go with them.
#include <fmt/format.h>

#include "operations/operation_events.h"
#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

// The helpers turn every answer of the registry into a short text, so a test can check successes,
// plain negatives and refusals in the same way and by their exact wording.
class OperationQueue : public ::testing::Test, public OperationsWorld {
 protected:
  // The payload is a small object holding the id; these tests never depend on its content.
  std::string enqueue_text(const std::string& id) {
    const auto queued = registry_.enqueue_operation(id, json::Value{{"id", id}});
    return queued ? "ok" : queued.error().text();
  }
  // A fatal assertion needs a function that returns void, and it leaves only this helper. The test
  // itself goes on after a failed setup.
  void queue(std::initializer_list<std::string> ids) {
    for (const std::string& id : ids) ASSERT_EQ(enqueue_text(id), "ok") << id;
  }
  // "null", the claimed id, or the refusal.
  static std::string claim_text(const Result<std::optional<QueueEntry>>& claimed) {
    // The two layers differ: an error means that the claim was refused, an empty optional that
    // there was nothing to claim at this moment.
    if (!claimed) return claimed.error().text();
    return *claimed ? (*claimed)->id : "null";
  }
  std::string claim_next() { return claim_text(registry_.claim_next_queued_operation()); }
  // Claiming by id can pass over entries ahead of it, while the claim above takes the front entry
  // and is subject to the rules for the head.
  std::string claim(std::string_view id) { return claim_text(registry_.claim_queued_operation(id)); }
  template <class T>
  static std::string text_of(const Result<T>& result) {
    if (!result) return result.error().text();
    // The branch is chosen at compile time, so a result without a boolean value is never read as
    // one and simply becomes "ok".
    if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
    return "ok";
  }
  // Each call takes a new snapshot, so the list shows the order at that moment.
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : registry_.snapshot_operation_queue().pending) ids.push_back(entry.id);
    return ids;
  }
  std::vector<std::string> running_ids() {
    std::vector<std::string> ids;
    for (const auto& entry : registry_.snapshot_operation_queue().running) ids.push_back(entry.id);
    return ids;
  }
  // The retired mark is not part of the snapshot, so it is read from the queue state through the
  // registry's accessor.
  bool retired(const std::string& id) {
    return registry_.with_queue([&](OperationQueueState& q) { return q.is_retired_id(id); });
  }
  bool has_control(const std::string& id) { return registry_.get_operation_control(id).has_value(); }
};

// An empty queue answers both kinds of claim with nothing rather than with a refusal, even for an
// id it has never seen.
TEST_F(OperationQueue, AnEmptyQueue) {
  EXPECT_EQ(json::to_text(registry_.snapshot_operation_queue()),
            R"({"pending":[],"running":[],"failures":[]})");
  EXPECT_EQ(claim_next(), "null");
  EXPECT_EQ(claim("nothing-here"), "null");
}

// An accepted entry gets its control record and prompt slot at once, before it is claimed. The
// refusals follow for an active id, an empty id, a queue that does not accept, an update and a
// close.
TEST_F(OperationQueue, EnqueueMakesAnAdmittedRecordAndRefusesInOrder) {
  queue({"entry-one"});
  const auto control = registry_.get_operation_control("entry-one");
  ASSERT_TRUE(control);
  // The record waits for admission until the entry is claimed and run. It counts as mutating from
  // the beginning, without a start event.
  EXPECT_TRUE(control->awaiting_admission().load());
  EXPECT_TRUE(control->mutating().load());
  EXPECT_TRUE(has_slot("entry-one"));
  EXPECT_EQ(enqueue_text("entry-one"), "Operation identifier is already active");
  // The refused second attempt must not add another entry under the same id.
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"entry-one"});
  ASSERT_TRUE(registry_.register_operation_control("direct-op"));
  EXPECT_EQ(enqueue_text("direct-op"), "Operation identifier is already active");
  EXPECT_EQ(enqueue_text(""), "Invalid or duplicate queue operation");

  // Switching off the queue's own flag gives a different refusal from the application's closing or
  // updating, so the two causes can be told apart.
  registry_.with_queue([](OperationQueueState& q) { q.set_accepting(false); });
  EXPECT_EQ(enqueue_text("entry-two"), "Queue is closing");
  registry_.with_queue([](OperationQueueState& q) { q.set_accepting(true); });

  // The direct operation goes first, so that the queued entry alone is what keeps the update from
  // beginning.
  registry_.unregister_operation("direct-op");
  ASSERT_TRUE(registry_.begin_update_install() == false);  // the queue holds work
  ASSERT_TRUE(registry_.remove_queued_operation("entry-one"));
  ASSERT_TRUE(registry_.begin_update_install());
  EXPECT_EQ(enqueue_text("entry-two"), "Application is closing or updating");
  registry_.end_update_install();

  ASSERT_TRUE(registry_.begin_app_close(false));
  EXPECT_EQ(enqueue_text("entry-two"), "Application is closing or updating");
  // Giving up the close restores normal service, and the same id that was refused twice is
  // accepted, so a refusal leaves no trace of it.
  registry_.abandon_app_close();
  EXPECT_EQ(enqueue_text("entry-two"), "ok");
}

// Removing a pending entry leaves its id free for use again. Finishing, abandoning and resolving a
// claimed entry retire the id, so a late request for the same work cannot run it a second time.
TEST_F(OperationQueue, IdsAfterEachEnding) {
  queue({"removed-1", "finished", "abandoned", "resolved1"});
  ASSERT_TRUE(registry_.remove_queued_operation("removed-1"));
  EXPECT_EQ(enqueue_text("removed-1"), "ok");  // not retired

  ASSERT_EQ(claim("finished"), "finished");
  // Registering and unregistering stand for the operation's run; a claimed entry can be finished
  // only after both.
  ASSERT_TRUE(registry_.register_operation_control("finished"));
  registry_.unregister_operation("finished");
  EXPECT_EQ(text_of(registry_.finish_queued_operation("finished")), "true");

  ASSERT_EQ(claim("abandoned"), "abandoned");
  EXPECT_EQ(text_of(registry_.abandon_queued_operation("abandoned")), "true");

  ASSERT_EQ(claim("resolved1"), "resolved1");
  EXPECT_EQ(text_of(registry_.resolve_interrupted_operation("resolved1")), "true");

  for (const std::string id : {"finished", "abandoned", "resolved1"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(retired(id));
    EXPECT_FALSE(has_control(id));
    EXPECT_FALSE(has_slot(id));
    EXPECT_EQ(enqueue_text(id), "Invalid or duplicate queue operation");
    // The retired mark blocks the direct path as well, not just the queue.
    EXPECT_EQ(text_of(registry_.register_operation_control(id)), "Queued operation was cancelled");
  }
}

// A claim of the head waits while the head is taken or while other work may change files. A
// registered operation counts as such work until its start shows otherwise, which closes the gap
// between registration and start.
TEST_F(OperationQueue, HeadClaimWaitsForOtherWork) {
  queue({"first-op", "second-op", "third-op"});
  ASSERT_TRUE(registry_.register_operation_control("direct-copy"));
  EXPECT_EQ(claim_next(), "null");  // registered, no op-start yet
  emit_operation_start(app(), "direct-copy", "copy", 1, 0);
  EXPECT_EQ(claim_next(), "null");  // started and mutating
  registry_.unregister_operation("direct-copy");

  ASSERT_TRUE(registry_.register_operation_control("a-search"));
  emit_operation_start(app(), "a-search", "search", 0, 0);
  // The search stays registered for the rest of the test. Once started it is known not to mutate,
  // so it no longer holds the queue back.
  EXPECT_EQ(claim_next(), "first-op");  // a started search changes nothing
  EXPECT_EQ(claim_next(), "null");      // the head is still claimed
  // A claim by id needs no free head, so the third entry goes ahead of the second while the first
  // is still claimed.
  EXPECT_EQ(claim("third-op"), "third-op");
  EXPECT_EQ(pending_ids(), std::vector<std::string>{"second-op"});

  // The head's own operation does not hold the queue back, and its end frees the head.
  ASSERT_TRUE(registry_.register_operation_control("first-op"));
  emit_operation_start(app(), "first-op", "copy", 1, 0);
  EXPECT_EQ(claim_next(), "null");
  // The order matters: the operation must be unregistered before its entry can be finished, and
  // only finishing frees the head.
  registry_.unregister_operation("first-op");
  ASSERT_EQ(text_of(registry_.finish_queued_operation("first-op")), "true");
  EXPECT_EQ(claim_next(), "second-op");
}

// A close without cancellation lets the head go on being claimed but gives nothing for a claim by
// id.
TEST_F(OperationQueue, ClaimsWhileClosing) {
  queue({"first-op", "second-op"});
  ASSERT_TRUE(registry_.begin_app_close(false));
  EXPECT_EQ(claim("second-op"), "null");
  EXPECT_EQ(claim_next(), "first-op");
  // Moving an entry before itself normally succeeds without effect, so the refusal here comes from
  // the close alone.
  EXPECT_EQ(text_of(registry_.move_queued_operation("second-op", "second-op")), "Application is closing");
}

// Cancelling marks the record but leaves the entry in the queue. The next claim finds the mark,
// refuses, and clears away entry, record and slot together.
TEST_F(OperationQueue, ACancelledPendingEntryLeavesNothingBehind) {
  queue({"cancelled", "chosen-one"});
  ASSERT_TRUE(registry_.cancel_operation_tree("cancelled"));
  EXPECT_EQ(claim_next(), "Queued operation admission is no longer valid");
  EXPECT_FALSE(has_control("cancelled"));
  EXPECT_FALSE(has_slot("cancelled"));
  // The entry never ran, so its id is not retired and can be queued again below.
  EXPECT_FALSE(retired("cancelled"));
  EXPECT_EQ(running_ids(), std::vector<std::string>{});
  EXPECT_EQ(claim_next(), "chosen-one");  // the head was freed

  // The same cleanup is checked for a claim by id, this time while "chosen-one" holds the head.
  ASSERT_EQ(enqueue_text("cancelled"), "ok");
  ASSERT_TRUE(registry_.cancel_operation_tree("cancelled"));
  EXPECT_EQ(claim("cancelled"), "Queued operation admission is no longer valid");
  EXPECT_FALSE(has_control("cancelled"));
  // Nothing is left for a close to wait for.
  ASSERT_EQ(text_of(registry_.abandon_queued_operation("chosen-one")), "true");
  EXPECT_FALSE(registry_.app_close_status());
}

// Each row starts from the order the row before left behind. Moving "entry-c3" before "entry-a1"
// turns a, b, c into c, a, b; moving it before "entry-b2" then gives a, c, b. An unknown id on
// either side answers "false" and leaves the order alone.
TEST_F(OperationQueue, MovesOnlyPendingEntries) {
  queue({"entry-a1", "entry-b2", "entry-c3"});
  struct Case {
    std::string id, before, answer;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"entry-b2", "entry-b2", "true", {"entry-a1", "entry-b2", "entry-c3"}},
      {"entry-c3", "entry-a1", "true", {"entry-c3", "entry-a1", "entry-b2"}},
      {"entry-c3", "entry-b2", "true", {"entry-a1", "entry-c3", "entry-b2"}},
      {"entry-a1", "entry-b2", "true", {"entry-c3", "entry-a1", "entry-b2"}},
      {"entry-a1", "not-there", "false", {"entry-c3", "entry-a1", "entry-b2"}},
      {"not-there", "entry-a1", "false", {"entry-c3", "entry-a1", "entry-b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " before " + c.before);
    EXPECT_EQ(text_of(registry_.move_queued_operation(c.id, c.before)), c.answer);
    EXPECT_EQ(pending_ids(), c.order);
  }
  // A claimed entry has left the pending list, so it can no longer be moved even though its id is
  // still active.
  ASSERT_EQ(claim("entry-a1"), "entry-a1");
  EXPECT_EQ(text_of(registry_.move_queued_operation("entry-a1", "entry-c3")), "false");
}

TEST_F(OperationQueue, RemoveCancelsAndDropsTheRecord) {
  queue({"removed-1"});
  // The record is fetched before the removal because the registry drops it; the handle held here
  // still shows the cancel mark to anyone using the record.
  const auto control = registry_.get_operation_control("removed-1");
  EXPECT_TRUE(registry_.remove_queued_operation("removed-1"));
  EXPECT_TRUE(control->cancelled().load());
  EXPECT_FALSE(has_control("removed-1"));
  EXPECT_FALSE(has_slot("removed-1"));
  EXPECT_FALSE(registry_.remove_queued_operation("removed-1"));
}

// There is one failure per id, and a new one replaces the old and moves to the end. The list holds
// at most 500 records, and the oldest go first.
TEST_F(OperationQueue, FailureRecords) {
  queue({"claimed-1", "pending-1"});
  ASSERT_EQ(claim("claimed-1"), "claimed-1");
  // A failure can be recorded only for a claimed entry; a pending one has not run yet.
  EXPECT_EQ(text_of(registry_.record_queue_failure("pending-1", "x")), "Queued operation is no longer active");

  // 3,000 characters of two bytes each: cut at 2,048 characters, not bytes.
  std::string long_message;
  for (int index = 0; index < 3000; ++index) long_message += "é";
  ASSERT_EQ(text_of(registry_.record_queue_failure("claimed-1", "first")), "ok");
  ASSERT_EQ(text_of(registry_.record_queue_failure("claimed-1", long_message)), "ok");
  auto failures = registry_.snapshot_operation_queue().failures;
  ASSERT_EQ(failures.size(), 1U);
  // Each character takes two bytes, so 2,048 characters are 4,096 bytes. A cut by bytes would keep
  // only half as many and could split a character in other texts.
  EXPECT_EQ(failures[0].message, long_message.substr(0, 2 * 2048));

  // With "claimed-1" this makes 502 failures, two over the limit. The entries are claimed by id
  // and never finished, which shows that many can be claimed at once.
  for (int index = 0; index < 501; ++index) {
    const std::string id = fmt::format("claim-{:04}", index);
    ASSERT_EQ(enqueue_text(id), "ok");
    ASSERT_EQ(claim(id), id);
    ASSERT_EQ(text_of(registry_.record_queue_failure(id, "failed")), "ok");
  }
  failures = registry_.snapshot_operation_queue().failures;
  ASSERT_EQ(failures.size(), 500U);
  EXPECT_EQ(failures.front().id, "claim-0001");  // claimed-1 and claim-0000 went first
  EXPECT_EQ(failures.back().id, "claim-0500");
  // Recording again for a listed id evicts nobody. The id moves from the front to the back with
  // its new message, and "claim-0002" becomes the oldest.
  ASSERT_EQ(text_of(registry_.record_queue_failure("claim-0001", "again")), "ok");
  failures = registry_.snapshot_operation_queue().failures;
  EXPECT_EQ(failures.back().message, "again");
  EXPECT_EQ(failures.front().id, "claim-0002");

  registry_.dismiss_queue_failure("claim-0001");
  // Dismissing an id without a failure changes nothing, so the count falls by one and not by two.
  registry_.dismiss_queue_failure("never-failed");
  EXPECT_EQ(registry_.snapshot_operation_queue().failures.size(), 499U);
}

// Finishing is refused while the entry is pending, claimed but not yet registered, or running. It
// answers "true" once after the operation has ended, and "false" when there is no such entry, so a
// repeated call does no harm.
TEST_F(OperationQueue, FinishNeedsTheOperationToHaveEnded) {
  queue({"pending-1", "claimed-1"});
  EXPECT_EQ(text_of(registry_.finish_queued_operation("pending-1")), "Operation is still active");
  // The refused finish must leave the pending list and its order as they were.
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"pending-1", "claimed-1"}));
  ASSERT_EQ(claim("claimed-1"), "claimed-1");
  EXPECT_EQ(text_of(registry_.finish_queued_operation("claimed-1")), "Operation is still active");
  ASSERT_TRUE(registry_.register_operation_control("claimed-1"));
  EXPECT_EQ(text_of(registry_.register_operation_control("claimed-1")),
            "Queued operation is already running");
  EXPECT_EQ(text_of(registry_.finish_queued_operation("claimed-1")), "Operation is still active");
  // Abandoning a running operation answers "false" instead of an error: it is too late for that,
  // and the entry stays claimed.
  EXPECT_EQ(text_of(registry_.abandon_queued_operation("claimed-1")), "false");
  registry_.unregister_operation("claimed-1");
  EXPECT_TRUE(has_control("claimed-1"));  // a claimed entry keeps its record
  EXPECT_EQ(text_of(registry_.finish_queued_operation("claimed-1")), "true");
  EXPECT_EQ(text_of(registry_.finish_queued_operation("claimed-1")), "false");
  EXPECT_EQ(text_of(registry_.finish_queued_operation("never-queued")), "false");
}

// A claimed entry can prepare children that run under it. While a child remains, the parent can be
// neither finished nor abandoned, and only a parent that is claimed and not cancelled may gain
// one.
TEST_F(OperationQueue, CompositeChildren) {
  queue({"composite", "pending-1"});
  ASSERT_EQ(claim_next(), "composite");
  struct Case {
    std::string parent, child, expected;
  };
  ASSERT_TRUE(registry_.register_operation_control("direct-op"));
  // The first three rows fail on the child's id, which is empty, the parent's own or already
  // active. The last three fail on the parent, which is pending, not queued at all or unknown.
  const Case refusals[] = {
      {"composite", "", "Invalid child operation identifier"},
      {"composite", "composite", "Invalid child operation identifier"},
      {"composite", "direct-op", "Invalid child operation identifier"},
      {"pending-1", "child-x", "Composite operation was cancelled or is no longer active"},
      {"direct-op", "child-x", "Composite operation was cancelled or is no longer active"},
      {"nobody", "child-x", "Composite operation was cancelled or is no longer active"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.parent + "/" + c.child);
    EXPECT_EQ(text_of(registry_.prepare_composite_child(c.parent, c.child)), c.expected);
  }
  // Two children let one run to its end while the other stays prepared, so both states can be
  // checked against the same parent.
  ASSERT_EQ(text_of(registry_.prepare_composite_child("composite", "child-1")), "ok");
  ASSERT_EQ(text_of(registry_.prepare_composite_child("composite", "child-2")), "ok");
  const auto child = registry_.get_operation_control("child-1");
  EXPECT_EQ(child->parent(), "composite");
  // The prepared mark lets a later registration start this child although its record already
  // exists.
  EXPECT_TRUE(child->child_prepared().load());
  EXPECT_TRUE(child->mutating().load());
  EXPECT_TRUE(has_slot("child-1"));

  // No child has started yet, and the parent is held all the same: being prepared is enough.
  EXPECT_EQ(text_of(registry_.finish_queued_operation("composite")), "Operation is still active");
  EXPECT_EQ(text_of(registry_.abandon_queued_operation("composite")),
            "Composite operation still has an active child");
  // The first registration starts the prepared child; a second one finds it running and is
  // refused.
  ASSERT_TRUE(registry_.register_operation_control("child-1"));
  EXPECT_EQ(text_of(registry_.register_operation_control("child-1")), "Composite child is already running");
  EXPECT_EQ(text_of(registry_.release_composite_child("child-1")), "Child operation is still active");
  // An active operation that is no child gets the same refusal, while an unknown id counts as
  // already released.
  EXPECT_EQ(text_of(registry_.release_composite_child("direct-op")), "Child operation is still active");
  EXPECT_EQ(text_of(registry_.release_composite_child("no-such-child")), "ok");
  EXPECT_EQ(text_of(registry_.resolve_interrupted_operation("composite")), "Operation is still active");
  // The refused resolve must change nothing, so the prepared sibling is still there.
  EXPECT_TRUE(has_control("child-2"));

  // As with a queue entry, the child must be unregistered before it can be released, and the
  // release retires its id.
  registry_.unregister_operation("child-1");
  EXPECT_EQ(text_of(registry_.release_composite_child("child-1")), "ok");
  EXPECT_TRUE(retired("child-1"));
  EXPECT_FALSE(has_slot("child-1"));

  // A child's cancel is its parent's and its siblings'.
  ASSERT_TRUE(registry_.cancel_operation_tree("child-2"));
  EXPECT_TRUE(registry_.get_operation_control("composite")->cancelled().load());
  EXPECT_EQ(text_of(registry_.prepare_composite_child("composite", "child-3")),
            "Composite operation was cancelled or is no longer active");
  // With no child running, resolving works even though "child-2" is still prepared. It takes the
  // leftover child along, so neither id can be used again.
  EXPECT_EQ(text_of(registry_.resolve_interrupted_operation("composite")), "true");
  EXPECT_TRUE(retired("child-2"));
  EXPECT_TRUE(retired("composite"));
  EXPECT_FALSE(has_control("child-2"));
  EXPECT_FALSE(has_slot("composite"));
  EXPECT_EQ(text_of(registry_.resolve_interrupted_operation("composite")), "false");
  // This operation never sent a start, so while registered it would hold back the claim of the
  // head.
  registry_.unregister_operation("direct-op");
  EXPECT_EQ(claim_next(), "pending-1");
}

// Abandoning is for the gap between claim and registration. It cancels the record, retires the id
// and drops the entry; a pending entry is left alone, since removal covers that case.
TEST_F(OperationQueue, AbandonOnlyBeforeTheOperationStarts) {
  queue({"claimed-1", "pending-1"});
  EXPECT_EQ(text_of(registry_.abandon_queued_operation("pending-1")), "false");
  ASSERT_EQ(claim("claimed-1"), "claimed-1");
  // The record is kept here because the registry no longer has it after the abandon, and the
  // cancel mark could not be read otherwise.
  const auto control = registry_.get_operation_control("claimed-1");
  EXPECT_EQ(text_of(registry_.abandon_queued_operation("claimed-1")), "true");
  EXPECT_TRUE(control->cancelled().load());
  EXPECT_TRUE(retired("claimed-1"));
  EXPECT_EQ(running_ids(), std::vector<std::string>{});
}

// Nothing has been registered as running, so a close with cancellation can empty the queue at
// once. Claimed entries and the prepared child are retired.
TEST_F(OperationQueue, CloseWithCancellationEmptiesTheQueue) {
  queue({"claimed-1", "pending-1", "composite"});
  ASSERT_EQ(claim("claimed-1"), "claimed-1");
  ASSERT_EQ(claim("composite"), "composite");
  ASSERT_TRUE(registry_.prepare_composite_child("composite", "child-1"));
  ASSERT_TRUE(registry_.begin_app_close(true));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{});
  EXPECT_EQ(running_ids(), std::vector<std::string>{});
  EXPECT_TRUE(retired("claimed-1"));
  EXPECT_TRUE(retired("child-1"));
  EXPECT_FALSE(has_control("child-1"));
  EXPECT_FALSE(has_slot("child-1"));
  // No operation is left running, so there is nothing for the close to report.
  EXPECT_FALSE(registry_.app_close_status());
  registry_.abandon_app_close();
  // The pending entry was dropped without being retired, so its id is accepted once the close has
  // been given up.
  EXPECT_EQ(enqueue_text("pending-1"), "ok");
}

}  // namespace
}  // namespace tx::operations::test
