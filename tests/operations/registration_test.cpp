// Registering ids: new ones, the records the queue prepared (queued entries
// and composite children) and what unregistering keeps.
#include <functional>

#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

// Kept free of ::testing::Test so that the table test can build a new world for each row. A claim,
// a cancel or a close state left by one row then cannot change the answer of the next.
class RegistrationWorld : public OperationsWorld {
 public:
  // "ok running" / "ok idle" or the refusal text.
  std::string registered(const std::string& id) {
    // Asking is itself a registration: a claimed or prepared record comes back running, so a
    // second call for the same id can get another answer. The "already running" rows rely on this.
    const auto control = registry_.register_operation_control(id);
    if (!control) return control.error().text();
    return control->running().load() ? "ok running" : "ok idle";
  }
};

class Registration : public ::testing::Test, public RegistrationWorld {};

// Each row brings "op" into one state and then registers it once. The expected text tells which
// rule answered: a plain new id is accepted but idle, a record prepared by the queue is accepted
// and running, and a refusal names its reason.
TEST_F(Registration, Cases) {
  struct Case {
    const char* what;
    // The lambdas return void, so an ASSERT inside one leaves only that lambda. The row's final
    // EXPECT still runs, and the trace names the row.
    std::function<void(RegistrationWorld&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"a new id", [](RegistrationWorld&) {}, "ok idle"},
      {"a new id while closing", [](RegistrationWorld& t) { t.registry_.store_close_state(AppCloseState::Closing); },
       "Application is closing"},
      {"a new id while an update installs",
       [](RegistrationWorld& t) { ASSERT_TRUE(t.registry_.begin_update_install()); },
       "UPDATE_OPERATIONS_ACTIVE"},
      {"a retired id",
       [](RegistrationWorld& t) { t.registry_.with_queue([](OperationQueueState& q) { q.retire_id("op"); }); },
       "Queued operation was cancelled"},
      {"a queued id still pending", [](RegistrationWorld& t) { t.enqueue("op"); },
       "Queued operation has not been admitted or was cancelled"},
      {"a queued id once claimed",
       [](RegistrationWorld& t) {
         // The claim is what separates this row from the pending one above: queued alone is
         // refused, queued and claimed starts running at once.
         t.enqueue("op");
         t.claim("op");
       },
       "ok running"},
      {"a claimed id while closing",
       [](RegistrationWorld& t) {
         t.enqueue("op");
         t.claim("op");
         // Set after the claim on purpose. Closing turns away a new id, as the second row shows,
         // but an entry that was already claimed may still start.
         t.registry_.store_close_state(AppCloseState::Closing);
       },
       "ok running"},
      {"a claimed id cancelled before it started",
       [](RegistrationWorld& t) {
         // The cancel comes before the claim, and the claim does not wipe it out: registration
         // still refuses the entry.
         t.enqueue("op").cancelled().store(true);
         t.claim("op");
       },
       "Queued operation has not been admitted or was cancelled"},
      {"a claimed id that runs",
       [](RegistrationWorld& t) {
         t.enqueue("op");
         t.claim("op");
         // This is the first start. The loop below makes the second one, which must be refused
         // while the first still runs.
         ASSERT_EQ(t.registered("op"), "ok running");
       },
       "Queued operation is already running"},
      {"a claimed id run again after it ended",
       [](RegistrationWorld& t) {
         t.enqueue("op");
         t.claim("op");
         ASSERT_EQ(t.registered("op"), "ok running");
         // Unregistering ends the run but keeps the queued record and its claim, so the same id
         // starts again without a second enqueue or claim.
         t.registry_.unregister_operation("op");
       },
       "ok running"},
      {"a claimed id that ended and was cancelled",
       [](RegistrationWorld& t) {
         t.enqueue("op");
         t.claim("op");
         ASSERT_EQ(t.registered("op"), "ok running");
         t.registry_.unregister_operation("op");
         // The record outlives its run, so a cancel that arrives after the end still reaches it
         // and blocks the next start.
         t.registry_.cancel_operation_tree("op");
       },
       "Queued operation has not been admitted or was cancelled"},
      {"a prepared child",
       [](RegistrationWorld& t) {
         t.enqueue("parent");
         t.claim("parent");
         // "op" is never enqueued or claimed itself; being prepared under a claimed parent is
         // enough for it to start.
         t.prepare_child("parent", "op");
       },
       "ok running"},
      {"a child started twice",
       [](RegistrationWorld& t) {
         t.enqueue("parent");
         t.claim("parent");
         t.prepare_child("parent", "op");
         ASSERT_EQ(t.registered("op"), "ok running");
       },
       "Composite child is already running"},
      {"an orphaned child",
       [](RegistrationWorld& t) {
         t.enqueue("parent");
         t.prepare_child("parent", "op");
         t.registry_.with_queue_tables([](ControlTable& c, OperationQueueState&, PromptSlots&) {
           // Only the parent's control record is taken out, straight from the table. The child is
           // left prepared with no parent to belong to, and that reads as a cancelled composite.
           c.records.erase("parent");
         });
       },
       "Composite operation was cancelled"},
      {"a child of a cancelled parent",
       [](RegistrationWorld& t) {
         t.enqueue("parent");
         t.prepare_child("parent", "op");
         // The cancel names only the parent, yet the child is refused, with the same text as for a
         // parent that is gone.
         t.registry_.cancel_operation_tree("parent");
       },
       "Composite operation was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistrationWorld fresh;
    c.setup(fresh);
    EXPECT_EQ(fresh.registered("op"), c.expected);
  }
}

TEST_F(Registration, TheSameNewIdTwiceAnswersTheSameRecordWithoutStartingIt) {
  const auto first = registry_.register_operation_control("op");
  const auto second = registry_.register_operation_control("op");
  ASSERT_TRUE(first && second);
  // Both handles must act on one set of flags; with two separate sets, a cancel through one would
  // go unseen by the other.
  EXPECT_TRUE(first->shares_flags_with(*second));
  // Unlike a queued entry or a child, a plain id is not refused the second time, and neither call
  // marks it as running.
  EXPECT_FALSE(second->running().load());
  EXPECT_TRUE(has_slot("op"));
}

TEST_F(Registration, AStartedQueuedEntryOrChildLeavesItsWaitingMarks) {
  // This handle is taken before the claim and the registration. It sees the mark drop later
  // because it shares the record's flags.
  const OperationControl queued = enqueue("parent");
  claim("parent");
  ASSERT_TRUE(registry_.register_operation_control("parent"));
  EXPECT_FALSE(queued.awaiting_admission().load());
  const OperationControl child = prepare_child("parent", "child");
  ASSERT_TRUE(registry_.register_operation_control("child"));
  EXPECT_FALSE(child.child_prepared().load());
  // The child shares the parent's cancel and pause.
  registry_.pause_operation("parent");
  EXPECT_TRUE(child.paused().load());
}

// Three kinds of record go through the same call: a queued entry and a composite child keep their
// records and only stop running, while a plain id loses both its record and its prompt slot.
TEST_F(Registration, UnregisteringKeepsWhatTheQueueStillOwns) {
  const OperationControl queued = enqueue("queued");
  claim("queued");
  ASSERT_TRUE(registry_.register_operation_control("queued"));
  const OperationControl child = prepare_child("queued", "child");
  ASSERT_TRUE(registry_.register_operation_control("child"));
  ASSERT_TRUE(registry_.register_operation_control("plain"));

  registry_.unregister_operation("queued");
  registry_.unregister_operation("child");
  registry_.unregister_operation("plain");
  EXPECT_TRUE(registry_.get_operation_control("queued"));
  EXPECT_FALSE(queued.running().load());
  EXPECT_TRUE(has_slot("queued"));
  EXPECT_TRUE(registry_.get_operation_control("child"));
  EXPECT_FALSE(child.running().load());
  EXPECT_FALSE(registry_.get_operation_control("plain"));
  EXPECT_FALSE(has_slot("plain"));
}

TEST_F(Registration, UnregisteringAnUnknownIdRemovesOnlyItsSlot) {
  // Puts a prompt slot in place with no control record beside it, a state in which unregistering
  // finds only half of what it usually removes.
  registry_.with_queue_tables([](ControlTable&, OperationQueueState&, PromptSlots& prompts) {
    prompts.slots.emplace("stray", std::make_shared<OperationPromptSlot>());
  });
  registry_.unregister_operation("stray");
  EXPECT_FALSE(has_slot("stray"));
  // Unregistering an unknown id must not leave a cancel mark that a later operation of that name
  // would meet.
  EXPECT_FALSE(registry_.is_operation_cancelled("stray"));
}

TEST_F(Registration, ACommandTakesOverWhatThePageOrThePreflightHeld) {
  const auto page = registry_.register_for_page("op");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->held_by_page().load());
  page->held_by_preflight().store(true);
  ASSERT_TRUE(registry_.register_for_page("op"));  // the page again: still its own
  EXPECT_TRUE(page->held_by_page().load());
  // Registration by a command clears both holds on the existing record, seen here through the
  // handle the page got first.
  ASSERT_TRUE(registry_.register_operation_control("op"));
  EXPECT_FALSE(page->held_by_page().load());
  EXPECT_FALSE(page->held_by_preflight().load());
}

// Four ids differ in who holds them: the page alone, the preflight alone, a command that took over
// from the page, and a command from the start. Only the first two may be released.
TEST_F(Registration, ANewPageReleasesWhatOnlyTheOldPageHeld) {
  const auto page_only = registry_.register_for_page("page-only");
  const auto reserved = registry_.register_operation_control("reserved");
  reserved->held_by_preflight().store(true);
  ASSERT_TRUE(registry_.register_for_page("taken-over"));
  ASSERT_TRUE(registry_.register_operation_control("taken-over"));
  ASSERT_TRUE(registry_.register_operation_control("worker"));

  const auto released = registry_.release_page_operations();
  // Compared as a set, so the test does not depend on the order in which the ids are released.
  EXPECT_EQ(std::set<std::string>(released.begin(), released.end()),
            (std::set<std::string>{"page-only", "reserved"}));
  EXPECT_TRUE(page_only->cancelled().load());
  // The stop token has to fire along with the flag, since blocking work may watch only the token.
  EXPECT_TRUE(page_only->stop_token().stop_requested());
  EXPECT_FALSE(registry_.get_operation_control("page-only"));
  EXPECT_FALSE(registry_.get_operation_control("reserved"));
  EXPECT_TRUE(registry_.get_operation_control("taken-over"));
  EXPECT_FALSE(registry_.is_operation_cancelled("worker"));
}

}  // namespace
}  // namespace tx::operations::test
