// The events of an operation's life on the fake clock: the 80 ms throttle,
// the phases, the completion, the rebase and the payloads' exact text.
#include "operations/operation_events.h"

#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

// A result as one comparable text: the outcome's JSON or the error's text.
std::string described(const Result<records::FileOperationOutcome>& result) {
  // Turning both outcomes into one string lets a test compare two results with a single check. The
  // "error " prefix keeps a failure apart from the JSON of an outcome.
  return result ? json::to_text(*result) : "error " + result.error().text();
}

// Each test gets its own world, so recorded events, closed ids and the clock start fresh. The
// helpers fix the operation word "copy", and a test names only what it varies.
class OperationEvents : public ::testing::Test, public OperationsWorld {
 public:
  // Only the completed count varies, out of 10 files with both byte counters at zero, so a changed
  // count in a payload shows which call got through.
  void progress(std::string_view id, std::uint64_t done = 1) {
    emit_operation_progress(app(), id, "copy", "a.txt", {done, 10, 0, 0});
  }
  void phase(std::string_view id, OperationPhase phase) {
    emit_operation_phase(app(), id, "copy", phase);
  }
  // The fields not named here keep their defaults, so this is a plain successful completion with
  // no error and no cancellation.
  void complete(std::string_view id) {
    complete_operation(app(), {.op_id = std::string(id), .operation = "copy", .success = true});
  }
  // The count runs from the start of the test and is never reset, so expected numbers in later
  // steps include the earlier events.
  std::size_t sent(std::string_view event) { return payloads(event).size(); }
};

// The reports come at 0, 50, 79 and 90 ms, and the first and last are sent. The interval runs from
// the last report sent, not the last one attempted: if the dropped report at 79 ms restarted it,
// the one at 90 ms would be only 11 ms old and would be dropped too.
TEST_F(OperationEvents, AtMostOneProgressReportPer80Milliseconds) {
  progress("op");
  clock_->advance(50ms);
  progress("op");  // 50 ms after the first: dropped, not queued
  clock_->advance(29ms);
  progress("op");  // 79 ms
  EXPECT_EQ(sent("op-progress"), 1u);
  clock_->advance(11ms);
  progress("op", 3);  // 90 ms after the first
  // The completed count of 3 belongs to the fourth call alone, so this also shows that the report
  // carries its own values and not those of a dropped one.
  EXPECT_EQ(payloads("op-progress").back(),
            R"({"op_id":"op","operation":"copy","current_file":"a.txt","files_completed":3,)"
            R"("files_total":10,"bytes_copied":0,"bytes_total":0,"phase":"executing"})");
  // The clock has not moved since the last report of "op", so this one passes only because the
  // interval is kept per id.
  progress("other");  // each operation has its own interval
  EXPECT_EQ(sent("op-progress"), 3u);
}

// The second report comes 10 ms after the first, well inside the interval, and passes because the
// start between them resets the throttle for that id.
TEST_F(OperationEvents, AStartReopensAndItsFirstReportAlwaysPasses) {
  progress("op");
  clock_->advance(10ms);
  emit_operation_start(app(), "op", "copy", 4, 0);
  progress("op");
  EXPECT_EQ(sent("op-progress"), 2u);
  // The start event carries the totals it was given, 4 files and 0 bytes, and names the phase
  // "preparing" without being told it.
  EXPECT_EQ(payloads("op-start"),
            std::vector<std::string>{
                R"({"op_id":"op","operation":"copy","files_total":4,"bytes_total":0,"phase":"preparing"})"});
}

// A completion closes the id. Ordinary, forced and phase reports are then dropped, and a second
// completion adds neither an event nor a health record, so a late worker cannot revive a finished
// operation in the window.
TEST_F(OperationEvents, NothingIsReportedAfterCompletionAndASecondCompletionIsIgnored) {
  emit_operation_start(app(), "op", "copy", 1, 1);
  complete("op");
  // A full second is far beyond the 80 ms interval, so the drop that follows can only come from
  // the closed id.
  clock_->advance(1s);
  progress("op");
  phase("op", OperationPhase::Finalizing);
  emit_operation_progress_now(app(), "op", "validating", 1, 1);
  complete("op");
  EXPECT_EQ(sent("op-progress"), 0u);
  EXPECT_EQ(sent("op-phase"), 0u);
  EXPECT_EQ(sent("op-complete"), 1u);
  EXPECT_EQ(health_lines("operation_terminal").size(), 1u);
  // Started again under the same id, it reports again.
  emit_operation_start(app(), "op", "copy", 1, 1);
  // No time has passed since the start, and the report still goes out because a start leaves no
  // interval running.
  progress("op");
  // The phase is sent because it differs from the last one known for the id; repeating the known
  // phase would send nothing.
  phase("op", OperationPhase::Finalizing);
  EXPECT_EQ(sent("op-progress"), 1u);
  EXPECT_EQ(sent("op-phase"), 1u);
}

// All four calls fall within 1 ms. The first passes as the first of its id, the next two are
// forced, and the last is an ordinary report that the interval drops.
TEST_F(OperationEvents, ForcedReportsPassTheIntervalButNotACompletion) {
  progress("op");
  clock_->advance(1ms);
  // This emitter takes no operation word: its payload says "delete" and "preparing". The 7 and 900
  // become the file and byte totals, while the completed counts stay at zero.
  emit_operation_progress_now(app(), "op", "validating_fingerprint_cache", 7, 900);
  // The last argument forces the report through. The empty file name and zero counts are still
  // written as keys.
  emit_analysis_progress(app(), "op", "analyze", "fingerprinting_candidates", "", {}, 0, 0, true);
  // The same call without force is dropped, so "b.jpg" must not appear in the expected list below.
  emit_analysis_progress(app(), "op", "analyze", "fingerprinting_candidates", "b.jpg", {1, 2, 3, 4}, 5, 6,
                         false);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping,
  // so the commas between the elements would split the macro's arguments.
  EXPECT_EQ(payloads("op-progress"),
            (std::vector<std::string>{
                R"({"op_id":"op","operation":"copy","current_file":"a.txt","files_completed":1,"files_total":10,"bytes_copied":0,"bytes_total":0,"phase":"executing"})",
                R"({"op_id":"op","operation":"delete","current_file":"","files_completed":0,"files_total":7,"bytes_copied":0,"bytes_total":900,"phase":"preparing","stage":"validating_fingerprint_cache"})",
                R"({"op_id":"op","operation":"analyze","current_file":"","files_completed":0,"files_total":0,"bytes_copied":0,"bytes_total":0,"phase":"executing","stage":"fingerprinting_candidates","current_file_bytes_copied":0,"current_file_bytes_total":0})",
            }));
}

// Three different ids keep the throttle out of the way. Keys beyond the common ones appear only
// from the emitter that has a value for them: the current file's bytes for a file report, the
// items found for a search.
TEST_F(OperationEvents, EachEmitterFillsItsOwnKeys) {
  emit_operation_file_progress(app(), "a", "copy", "x", {1, 2, 3, 4}, 5, 6);
  emit_search_progress(app(), "b", "search", "/home", {1, 0, 0, 0}, 9);
  // The text given in place of a file name goes out as the current file, and the empty counts
  // become zeros.
  emit_operation_progress_with_mode(app(), "c", "delete", OperationPhase::Preparing, "Preparing...", {});
  EXPECT_EQ(payloads("op-progress"),
            (std::vector<std::string>{
                R"({"op_id":"a","operation":"copy","current_file":"x","files_completed":1,"files_total":2,"bytes_copied":3,"bytes_total":4,"phase":"executing","current_file_bytes_copied":5,"current_file_bytes_total":6})",
                R"({"op_id":"b","operation":"search","current_file":"/home","files_completed":1,"files_total":0,"bytes_copied":0,"bytes_total":0,"phase":"executing","items_found":9})",
                R"({"op_id":"c","operation":"delete","current_file":"Preparing...","files_completed":0,"files_total":0,"bytes_copied":0,"bytes_total":0,"phase":"preparing"})",
            }));
}

// The phase is remembered per id and compared before sending. An id never seen counts as
// preparing, so its first Preparing sends nothing and its first Executing does. Progress reports
// move the remembered phase as well: after one, an explicit Executing is no change, and only
// Finalizing raises the count to 2.
TEST_F(OperationEvents, APhaseIsSentOnlyWhenItChanges) {
  // The count is the running total after the step, over both ids, not the number the step itself
  // sends.
  struct Step {
    // The lambdas capture nothing and receive the running test as their argument, which lets the
    // table be written without reference to the current object.
    std::function<void(OperationEvents&)> act;
    std::size_t phases_sent;
  };
  const Step steps[] = {
      {[](OperationEvents& t) { t.phase("fresh", OperationPhase::Preparing); }, 0},
      {[](OperationEvents& t) { t.phase("fresh", OperationPhase::Executing); }, 1},
      {[](OperationEvents& t) { t.phase("fresh", OperationPhase::Executing); }, 1},
      {[](OperationEvents& t) { emit_operation_start(t.app(), "op", "copy", 0, 0); }, 1},
      {[](OperationEvents& t) { t.phase("op", OperationPhase::Preparing); }, 1},
      {[](OperationEvents& t) { t.progress("op"); }, 1},
      {[](OperationEvents& t) { t.phase("op", OperationPhase::Executing); }, 1},
      {[](OperationEvents& t) { t.phase("op", OperationPhase::Finalizing); }, 2},
  };
  // The steps depend on each other's remembered phases, so their order is part of the test; the
  // step number in the message shows where the sequence first went wrong.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act(*this);
    EXPECT_EQ(sent("op-phase"), steps[i].phases_sent) << "step " << i;
  }
  EXPECT_EQ(payloads("op-phase").back(), R"({"op_id":"op","operation":"copy","phase":"finalizing"})");
}

// The list of closed ids is bounded at 256. With "first" and 255 later ids it is exactly full, and
// one more completion pushes "first" out.
TEST_F(OperationEvents, TheOldestClosedIdIsForgottenAfter256LaterCompletions) {
  complete("first");
  for (int i = 0; i < 255; ++i) complete("later-" + std::to_string(i));
  progress("first");
  EXPECT_EQ(sent("op-progress"), 0u);  // 255 later: still closed
  complete("later-255");
  progress("first");
  // A forgotten id is treated like a new one, so its late report goes through. That is the price
  // of keeping the list bounded.
  EXPECT_EQ(sent("op-progress"), 1u);
  // An id reopened by a start is not forgotten when it leaves the list.
  emit_operation_start(app(), "later-0", "copy", 0, 0);
  // These completions push the old closed mark of "later-0" out of the list. Forgetting must skip
  // an id that has been opened again, or a running operation would lose its state.
  for (int i = 0; i < 300; ++i) complete("more-" + std::to_string(i));
  // The bound is 256 closed ids plus the two open ones, "first", which reported after being
  // forgotten, and "later-0", which was started again.
  EXPECT_LE(registry_.progress_throttle().entry_count(), 256u + 2u);
  clock_->advance(1s);
  progress("later-0");
  EXPECT_EQ(sent("op-progress"), 2u);
}

// The rebase adds what earlier steps finished and replaces the totals and the operation word. Here
// 10 + 2 files give 12 of 100, and 1000 + 300 bytes give 1300 of 50000, reported as "sync"
// although the step says "copy".
TEST_F(OperationEvents, ARebaseReportsAStepAsPartOfTheWhole) {
  set_progress_rebase(app(), "step", {"sync", 10, 100, 1000, 50000});
  emit_operation_progress(app(), "step", "copy", "f", {2, 5, 300, 400});
  // Each advance of 100 ms clears the 80 ms interval, so all three reports are sent and can be
  // checked by position.
  clock_->advance(100ms);
  // The emitter with an explicit phase ignores the rebase: the step's own word, counts and totals
  // go out unchanged.
  emit_operation_progress_with_mode(app(), "step", "copy", OperationPhase::Executing, "f", {2, 5, 300, 400});
  clock_->advance(100ms);
  // Sums stop at the largest value instead of wrapping. Plain addition would turn the file count
  // into 0 and the byte count into 299, and progress would seem to jump back.
  set_progress_rebase(app(), "step", {"sync", UINT64_MAX - 1, 100, UINT64_MAX, 50000});
  emit_operation_file_progress(app(), "step", "copy", "f", {2, 5, 300, 400}, 1, 2);
  const auto sent_payloads = payloads("op-progress");
  ASSERT_EQ(sent_payloads.size(), 3u);
  EXPECT_EQ(sent_payloads[0],
            R"({"op_id":"step","operation":"sync","current_file":"f","files_completed":12,"files_total":100,"bytes_copied":1300,"bytes_total":50000,"phase":"executing"})");
  EXPECT_EQ(sent_payloads[1],
            R"({"op_id":"step","operation":"copy","current_file":"f","files_completed":2,"files_total":5,"bytes_copied":300,"bytes_total":400,"phase":"executing"})");
  EXPECT_EQ(json::Value::parse(sent_payloads[2])["files_completed"], UINT64_MAX);
  EXPECT_EQ(json::Value::parse(sent_payloads[2])["bytes_copied"], UINT64_MAX);
  complete("step");  // the completion clears the rebase
  // The start is needed because the completion closed the id, and without it the next report would
  // be dropped whether or not the rebase was gone.
  emit_operation_start(app(), "step", "copy", 0, 0);
  emit_operation_progress(app(), "step", "copy", "f", {2, 5, 300, 400});
  EXPECT_EQ(json::Value::parse(payloads("op-progress").back())["operation"], "copy");
}

// A start sets two separate marks on a registered record: started for both operations, mutating
// for "copy" but not for "search". The queue relies on the difference when it decides whether
// other work holds it back.
TEST_F(OperationEvents, AStartMarksTheRecordAndOnlyFileWordsMutate) {
  ASSERT_TRUE(registry_.register_operation_control("copy-1"));
  ASSERT_TRUE(registry_.register_operation_control("search-1"));
  emit_operation_start(app(), "copy-1", "copy", 0, 0);
  emit_operation_start(app(), "search-1", "search", 0, 0);
  emit_operation_start(app(), "unknown", "Copy", 0, 0);  // not registered: sent all the same
  EXPECT_TRUE(registry_.get_operation_control("copy-1")->mutating().load());
  EXPECT_TRUE(registry_.get_operation_control("copy-1")->started().load());
  EXPECT_FALSE(registry_.get_operation_control("search-1")->mutating().load());
  EXPECT_TRUE(registry_.get_operation_control("search-1")->started().load());
  EXPECT_EQ(sent("op-start"), 3u);
}

// The event keeps the operation word as given, while the health record reduces "MKDIR" to
// "create_folder" and replaces the id by its digest. Partial success decides the category even
// with both counts at zero.
TEST_F(OperationEvents, CompletionPayloadAndItsTerminalRecord) {
  complete_operation(app(), {.op_id = "op-1",
                             .operation = "MKDIR",
                             .success = false,
                             .files_count = 0,
                             .files_failed = 0,
                             .partial_success = true,
                             .error = std::nullopt,
                             .user_cancelled = false});
  // A missing error is written as null here, unlike the absent keys of a prompt payload, which are
  // left out.
  EXPECT_EQ(payloads("op-complete"),
            std::vector<std::string>{
                R"({"op_id":"op-1","operation":"MKDIR","success":false,"files_count":0,"files_failed":0,"partial_success":true,"error":null,"user_cancelled":false})"});
  const auto lines = health_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The comparison stops just before the timestamp's value, so it does not depend on the clock.
  EXPECT_TRUE(lines[0].text.starts_with(
      R"({"details":{"category":"partial_failure","filesCount":0,"filesFailed":0,"kind":"create_folder","opId":")" +
      hash_text_sha256_hex("op-1") +
      R"(","phase":"terminal","reasonCode":"none"},"event":"operation_terminal","timestampMs":)"))
      << lines[0].text;
}

// Finishing sends the finalizing phase, then the completion, then unregisters, and hands the
// result back unchanged. A failed result counts as one failed file with the error's text; a
// partial outcome passes its message on as the error; a successful one drops its message and
// reports null.
TEST_F(OperationEvents, FinishingReportsTheResultAndUnregisters) {
  struct Case {
    Result<records::FileOperationOutcome> result;
    std::string complete;
  };
  records::FileOperationOutcome partial{.success = false,
                                        .message = "2 items failed",
                                        .files_processed = 5,
                                        .files_failed = 2,
                                        .partial_success = true};
  records::FileOperationOutcome done{.success = true, .message = "ignored", .files_processed = 3};
  const Case cases[] = {
      {fail_text(ErrorKind::NoSpace, "Not enough space on the destination"),
       R"({"op_id":"op","operation":"copy","success":false,"files_count":0,"files_failed":1,"partial_success":false,"error":"Not enough space on the destination","user_cancelled":false})"},
      {partial,
       R"({"op_id":"op","operation":"copy","success":false,"files_count":5,"files_failed":2,"partial_success":true,"error":"2 items failed","user_cancelled":false})"},
      {done,
       R"({"op_id":"op","operation":"copy","success":true,"files_count":3,"files_failed":0,"partial_success":false,"error":null,"user_cancelled":false})"},
  };
  for (const Case& c : cases) {
    // A fresh world for each case keeps the reused id "op" from being closed already and the event
    // lists from growing across cases.
    OperationsWorld world;
    ASSERT_TRUE(world.registry_.register_operation_control("op"));
    emit_operation_start(world.app(), "op", "copy", 0, 0);
    const auto handed_back =
        finish_registered_operation(world.registry_, "op", world.app(), "copy", c.result);
    EXPECT_EQ(described(handed_back), described(c.result));
    EXPECT_EQ(world.payloads("op-phase"),
              std::vector<std::string>{R"({"op_id":"op","operation":"copy","phase":"finalizing"})"});
    EXPECT_EQ(world.payloads("op-complete"), std::vector<std::string>{c.complete});
    EXPECT_FALSE(world.registry_.get_operation_control("op"));
  }
}

// The record must go even when an exception leaves the function halfway; otherwise the id would
// stay active and hold back later work.
TEST_F(OperationEvents, FinishingUnregistersWhenAStepEndsAbnormally) {
  // The type does not derive from std::exception, and it passes through to the caller, whereas the
  // std::runtime_error in the next test is dropped.
  struct Abnormal {};
  on_event_ = [](const shell::EmittedEvent& event) {
    // Only the completion throws, so the finalizing phase before it is delivered normally.
    if (event.event == "op-complete") throw Abnormal{};
  };
  ASSERT_TRUE(registry_.register_operation_control("op"));
  EXPECT_THROW(finish_registered_operation(registry_, "op", app(), "copy",
                                           fail_text(ErrorKind::Other, "failed")),
               Abnormal);
  EXPECT_FALSE(registry_.get_operation_control("op"));
}

// Every delivery throws here, yet the operation's own error is returned and the terminal health
// record is still written once. A lost window must not change the result of file work.
TEST_F(OperationEvents, ADeliveryFailureIsDropped) {
  on_event_ = [](const shell::EmittedEvent&) { throw std::runtime_error("window gone"); };
  ASSERT_TRUE(registry_.register_operation_control("op"));
  EXPECT_EQ(finish_registered_operation(registry_, "op", app(), "copy",
                                        fail_text(ErrorKind::Other, "failed"))
                .error()
                .text(),
            "failed");
  EXPECT_EQ(health_lines("operation_terminal").size(), 1u);
}

// Optional fields without a value leave no key behind, but an empty list of choices is still
// written as an array, so a reader can count on that key.
TEST_F(OperationEvents, PromptPayloadsLeaveOutWhatIsAbsent) {
  const records::OpPromptPayload bare{
      .op_id = "op", .operation = "delete", .item_name = "x", .error = "e", .choices = {}};
  EXPECT_EQ(json::to_text(bare),
            R"({"op_id":"op","operation":"delete","item_name":"x","error":"e","choices":[]})");
  const records::OpPromptPayload full{
      .op_id = "op",
      .operation = "copy",
      .item_name = "x",
      .error = "e",
      .choices = {"skip"},
      .prompt_kind = "k",
      .source_path = "/s",
      .reason_code = "r",
      .required_bytes = 10,
      .available_bytes = 5,
      .destination_path = "/d",
      .locking_processes = std::vector<records::LockingProcess>{
          {"locker-1", "a", 1, "/usr/bin/a", false, "system process"}}};
  // The payload's own keys use underscores while those of a locking process use camel case; both
  // spellings are part of the exact text.
  EXPECT_EQ(json::to_text(full),
            R"({"op_id":"op","operation":"copy","item_name":"x","error":"e","choices":["skip"],)"
            R"("prompt_kind":"k","source_path":"/s","reason_code":"r","required_bytes":10,)"
            R"("available_bytes":5,"destination_path":"/d","locking_processes":[{"token":"locker-1",)"
            R"("name":"a","pid":1,"executablePath":"/usr/bin/a","canTerminate":false,)"
            R"("terminationBlockReason":"system process"}]})");
}

}  // namespace
}  // namespace tx::operations::test
