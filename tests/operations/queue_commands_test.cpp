// The queue's commands as the interface calls them, on a temporary tree:
// the main-window rule, ids and kinds, the stored forms, claims of changed
// and cancelled entries, composite children and the queue while closing.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "app/command_table.h"
#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

namespace fs = std::filesystem;

// Runs the queue commands on real files in a temporary directory and reads the result back through
// queue_session_snapshot, whose lists are pending, running and failures. An entry is stored as
// pending, and a claim moves it to running, or to failures if its source has changed. A claimed
// entry then leaves by finish or abandon, both refused while work under it is still registered.
// Tests play that work by registering and unregistering controls directly in the registry. Whether
// an id can be queued again depends on how its entry ended.
class QueueCommands : public ::testing::Test, public OperationsWorld {
 protected:
  QueueCommands() {
    fs::create_directory(files_.path() / "dst");
    write("a", "alpha");
  }
  std::string path(std::string_view name) const { return (files_.path() / name).string(); }
  // The stream is a temporary, so the file is closed at the end of the statement and the next
  // command sees the full content.
  void write(std::string_view name, std::string_view content) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
  }
  // Leaves out the optional fields, which the stored form fills in; see
  // StoredFormsAndTheClaimOfAnUnchangedEntry.
  json::Value copy_request(std::string_view source = "a") const {
    return {{"sources", {path(source)}}, {"kind", "copy"}, {"profileId", "p"},
            {"permanentDelete", false}, {"skipExisting", false}, {"destination", path("dst")}};
  }
  std::string queue_local(const std::string& id, json::Value request) {
    return run("queue_local_operation", {{"id", id}, {"request", std::move(request)}});
  }
  // Without an id the command is sent with no arguments and takes the next entry in order; with
  // one it asks for that entry.
  std::string claim(std::optional<std::string> id = std::nullopt) {
    return id ? run("queue_claim_operation", {{"id", *id}}) : run("queue_claim_operation");
  }
  json::Value snapshot() {
    const std::string reply = run("queue_session_snapshot");
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    return json::Value::parse(reply.substr(3));
  }

  tx::test::TempDir files_;
};

TEST_F(QueueCommands, OnlyTheMainWindow) {
  const char* commands[] = {"queue_local_operation", "queue_provider_operation",
                            "queue_composite_operation", "queue_claim_operation",
                            "queue_move_operation", "queue_remove_operation",
                            "queue_prepare_child", "queue_release_child",
                            "queue_record_failure", "queue_dismiss_failure",
                            "queue_finish_operation", "queue_abandon_operation",
                            "queue_resolve_interrupted", "queue_session_snapshot"};
  // Straight to the handlers: the window grants already keep other windows
  // away, and the handlers refuse them once more.
  shell().open_window("viewer-1");
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const core::CommandEntry* entry = app::find_command(command);
    ASSERT_NE(entry, nullptr);
    // One set of arguments serves all the commands: the window is refused whatever fields a
    // command would need.
    EXPECT_EQ(fixture_.run_entry(*entry, {{"id", "entry-one"}, {"request", copy_request()}}, "viewer-1"),
              "err Queue is only available to the main window");
  }
  // A refused call must not have stored anything, though the arguments included a valid copy
  // request.
  EXPECT_EQ(snapshot(), json::Value::parse(R"({"pending":[],"running":[],"failures":[]})"));
}

TEST_F(QueueCommands, IdsAndKinds) {
  json::Value unpack = copy_request();
  unpack["kind"] = "unpack";
  struct Case {
    const char* command;
    std::string id;
    json::Value request;
    std::string expected;
  };
  // Pins the limits of an id: 7 characters fail and 8 pass, 128 pass and 129 fail, and an
  // underscore is refused. The kind is tied to the route as well: "unpack" is refused by the local
  // and provider commands with the same message as a bad id, and "copy" is refused by the
  // composite one.
  const Case cases[] = {
      {"queue_local_operation", "abcdefg", copy_request(), "err Invalid queued operation identifier"},
      {"queue_local_operation", std::string(129, 'a'), copy_request(), "err Invalid queued operation identifier"},
      {"queue_local_operation", "abcd_efgh", copy_request(), "err Invalid queued operation identifier"},
      {"queue_local_operation", "abcdefgh", unpack, "err Invalid queued operation identifier"},
      {"queue_provider_operation", "abcdefgh", unpack, "err Invalid queued operation identifier"},
      {"queue_composite_operation", "abcdefgh", copy_request(), "err Invalid composite operation"},
      {"queue_composite_operation", "abcdefg", unpack, "err Invalid composite operation"},
      {"queue_local_operation", "abcdefgh", copy_request(), "ok null"},
      {"queue_local_operation", std::string(128, 'B'), copy_request(), "ok null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.id));
    // The owner token and guarded outputs go to every command. The local one accepts its rows
    // regardless, so surplus arguments beside the request do no harm, unlike the surplus field
    // inside it tested below.
    EXPECT_EQ(run(c.command, {{"id", c.id},
                              {"request", c.request},
                              {"ownerToken", "owner-123"},
                              {"guardedOutputs", json::Value::array()}}),
              c.expected);
  }
  json::Value stray = copy_request();
  stray["extra"] = 1;
  EXPECT_NE(queue_local("strict-1", stray).find("unknown field `extra`"), std::string::npos);
  // The id is still pending from the table above, and that is reported differently from an id that
  // was used and is done.
  EXPECT_EQ(queue_local("abcdefgh", copy_request()), "err Operation identifier is already active");
  // Sources are inspected when an entry is queued, so a missing file is refused here and not first
  // at the claim.
  EXPECT_EQ(queue_local("missing-1", copy_request("missing")),
            fmt::format("err Cannot inspect queued item: No such file or directory (os error 2)"));
  // Just the two "ok null" rows of the table are stored; no refusal left an entry.
  EXPECT_EQ(snapshot().at("pending").size(), 2U);
}

TEST_F(QueueCommands, StoredFormsAndTheClaimOfAnUnchangedEntry) {
  ASSERT_EQ(queue_local("entry-one", copy_request()), "ok null");
  const json::Value pending = snapshot().at("pending");
  ASSERT_EQ(pending.size(), 1U);
  // Two levels: the outer request is the stored form with the inspected sources, the inner one is
  // the request as the caller sent it.
  const json::Value& request = pending[0].at("request").at("request");
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  // Six fields were sent and ten are stored: conflictPolicy, copyAsName, metadataContext and
  // metadataPolicy are added. The list is in alphabetical order, so a new field has to be put in
  // its place here.
  EXPECT_EQ(keys, (std::vector<std::string>{"conflictPolicy", "copyAsName", "destination", "kind",
                                            "metadataContext", "metadataPolicy", "permanentDelete",
                                            "profileId", "skipExisting", "sources"}));
  EXPECT_TRUE(request.at("copyAsName").is_null());
  EXPECT_EQ(pending[0].at("request").at("sources").size(), 1U);

  // An id that is not pending is no error: the reply is null, as for an empty queue further down.
  EXPECT_EQ(claim("not-pending"), "ok null");
  const std::string claimed = claim();
  ASSERT_TRUE(claimed.starts_with("ok ")) << claimed;
  const json::Value reply = json::Value::parse(claimed.substr(3));
  EXPECT_EQ(reply.at("id"), "entry-one");
  EXPECT_EQ(reply.at("request"), pending[0].at("request"));
  EXPECT_TRUE(reply.at("error").is_null());
  // Compares the raw text, 17 characters after "ok ", to pin id as the first field; the parsed
  // value above does not check that.
  EXPECT_EQ(claimed.substr(3, 17), R"({"id":"entry-one")");
  EXPECT_EQ(snapshot().at("running").size(), 1U);
  EXPECT_EQ(claim(), "ok null");

  // Stands in for the entry's own command at work: while a control with this id is registered the
  // entry cannot be finished.
  ASSERT_TRUE(registry_.register_operation_control("entry-one"));
  EXPECT_EQ(run("queue_finish_operation", {{"id", "entry-one"}}), "err Operation is still active");
  registry_.unregister_operation("entry-one");
  EXPECT_EQ(run("queue_finish_operation", {{"id", "entry-one"}}), "ok true");
  // The first finish removed the entry, so a repeat answers false and not an error.
  EXPECT_EQ(run("queue_finish_operation", {{"id", "entry-one"}}), "ok false");
  // A finished id is used up, even though the entry is gone from the snapshot.
  EXPECT_EQ(queue_local("entry-one", copy_request()), "err Invalid or duplicate queue operation");
}

TEST_F(QueueCommands, AChangedSourceFailsTheClaim) {
  ASSERT_EQ(queue_local("entry-one", copy_request()), "ok null");
  // Grows the file from 5 to 16 bytes, so the change shows in the size and does not depend on how
  // fine the file times are.
  write("a", "alpha, rewritten");
  const std::string claimed = claim("entry-one");
  // The claim itself answers "ok", with the failure in the error field and a null request, so a
  // caller has to look at error before using the request.
  EXPECT_EQ(claimed, fmt::format(R"(ok {{"id":"entry-one","request":null,"error":"Queued source changed while waiting: {}"}})",
                                 path("a")));
  const json::Value state = snapshot();
  EXPECT_EQ(state.at("running").size(), 0U);
  ASSERT_EQ(state.at("failures").size(), 1U);
  EXPECT_EQ(state.at("failures")[0].at("message"),
            fmt::format("Queued source changed while waiting: {}", path("a")));
  // The failed entry has left pending, so it cannot be claimed again, and its id stays used up as
  // after a finish.
  EXPECT_EQ(claim("entry-one"), "ok null");
  EXPECT_EQ(queue_local("entry-one", copy_request()), "err Invalid or duplicate queue operation");
  EXPECT_EQ(run("queue_dismiss_failure", {{"id", "entry-one"}}), "ok null");
  EXPECT_EQ(snapshot().at("failures").size(), 0U);
}

TEST_F(QueueCommands, ACancelledEntry) {
  ASSERT_EQ(queue_local("entry-one", copy_request()), "ok null");
  // Cancelling a pending entry does not make the next claim skip it quietly: that claim fails
  // once, and afterwards the entry is gone.
  ASSERT_EQ(run("cancel_operation", {{"opId", "entry-one"}}), "ok true");
  EXPECT_EQ(claim(), "err Queued operation admission is no longer valid");
  EXPECT_EQ(snapshot().at("pending").size(), 0U);
  // Unlike a finished or failed id, this one may be queued again, since its entry was never
  // claimed successfully.
  EXPECT_EQ(queue_local("entry-one", copy_request()), "ok null");
}

TEST_F(QueueCommands, BookkeepingReplies) {
  for (const std::string id : {"entry-a1", "entry-b2", "entry-c3"}) {
    ASSERT_EQ(queue_local(id, copy_request()), "ok null");
  }
  // Order goes from a1, b2, c3 to c3, a1, b2. The unknown target in the next call changes nothing,
  // and removing b2 leaves c3, a1.
  EXPECT_EQ(run("queue_move_operation", {{"id", "entry-c3"}, {"before", "entry-a1"}}), "ok true");
  EXPECT_EQ(run("queue_move_operation", {{"id", "entry-c3"}, {"before", "nobody"}}), "ok false");
  EXPECT_EQ(run("queue_remove_operation", {{"id", "entry-b2"}}), "ok true");
  EXPECT_EQ(run("queue_remove_operation", {{"id", "entry-b2"}}), "ok false");
  // The entry is pending, not claimed, and a failure can be recorded just for a running one.
  // Abandon and resolve below answer false for the same state.
  EXPECT_EQ(run("queue_record_failure", {{"id", "entry-a1"}, {"message", "m"}}),
            "err Queued operation is no longer active");
  const json::Value pending = snapshot().at("pending");
  ASSERT_EQ(pending.size(), 2U);
  EXPECT_EQ(pending[0].at("id"), "entry-c3");
  EXPECT_EQ(run("queue_abandon_operation", {{"id", "entry-c3"}}), "ok false");
  EXPECT_EQ(run("queue_resolve_interrupted", {{"id", "entry-c3"}}), "ok false");
  // The "before" argument has to be present. The wording of the error is left open, so only its
  // prefix is compared.
  EXPECT_EQ(run("queue_move_operation", {{"id", "entry-c3"}}).substr(0, 4), "err ");
}

TEST_F(QueueCommands, CompositeEntryWithChildren) {
  fs::create_directory(path("dst/present"));
  const json::Value pack = {{"sources", {path("a")}},   {"kind", "pack"},
                            {"profileId", "p"},         {"permanentDelete", false},
                            {"skipExisting", false},    {"destination", path("dst")}};
  EXPECT_EQ(run("queue_composite_operation", {{"id", "composite"},
                                              {"request", pack},
                                              {"ownerToken", "owner-123"},
                                              {"guardedOutputs", {path("dst/present/x.zip")}}}),
            "ok null");
  const json::Value stored = snapshot().at("pending")[0].at("request");
  EXPECT_EQ(stored.at("route"), "composite");
  // One guarded output was sent, but the stored form holds two.
  EXPECT_EQ(stored.at("guardedOutputs").size(), 2U);
  ASSERT_TRUE(claim().starts_with(R"(ok {"id":"composite")"));
  // The child is announced under its parent before its control is registered, which ties the two
  // together.
  EXPECT_EQ(run("queue_prepare_child", {{"parent", "composite"}, {"child", "child-1"}}), "ok null");
  ASSERT_TRUE(registry_.register_operation_control("child-1"));
  // The running child keeps the parent from being resolved, though the parent has no control of
  // its own here.
  EXPECT_EQ(run("queue_resolve_interrupted", {{"id", "composite"}}), "err Operation is still active");
  EXPECT_EQ(run("queue_release_child", {{"child", "child-1"}}), "err Child operation is still active");
  registry_.unregister_operation("child-1");
  // Unregistering the child's control is not enough: the parent is held until the child is
  // released as well.
  EXPECT_EQ(run("queue_abandon_operation", {{"id", "composite"}}),
            "err Composite operation still has an active child");
  EXPECT_EQ(run("queue_release_child", {{"child", "child-1"}}), "ok null");
  // Even with the child released, finish does not end this composite entry; abandon does.
  EXPECT_EQ(run("queue_finish_operation", {{"id", "composite"}}), "err Operation is still active");
  EXPECT_EQ(run("queue_abandon_operation", {{"id", "composite"}}), "ok true");
  EXPECT_FALSE(registry_.app_close_status());
}

TEST_F(QueueCommands, ProviderEntries) {
  json::Value upload = copy_request();
  upload["destination"] = "sftp-1://host/dir";
  // One plain path and one device address, to show how the stored form tells them apart.
  upload["sources"] = {path("a"), "DEVICE://phone/p"};
  EXPECT_EQ(run("queue_provider_operation",
                {{"id", "provider-1"}, {"request", upload}, {"ownerToken", "owner_123"}}),
            "err Invalid provider owner token");
  EXPECT_EQ(run("queue_provider_operation",
                {{"id", "provider-1"}, {"request", upload}, {"ownerToken", "owner-123"}}),
            "ok null");
  const json::Value stored = snapshot().at("pending")[0].at("request");
  EXPECT_EQ(stored.at("route"), "provider");
  // Two sources went in and just the plain path counts as local. The destination is remote, so its
  // local form below is null.
  EXPECT_EQ(stored.at("localSources").size(), 1U);
  EXPECT_TRUE(stored.at("localDestination").is_null());
  EXPECT_EQ(stored.at("guardedOutputs"), json::Value::array());
}

TEST_F(QueueCommands, TheQueueWhileClosing) {
  ASSERT_EQ(queue_local("entry-a1", copy_request()), "ok null");
  ASSERT_EQ(queue_local("entry-b2", copy_request()), "ok null");
  // A close that does not cancel keeps both entries but freezes the queue: nothing can be added or
  // moved.
  ASSERT_EQ(run("begin_app_close", {{"cancel", false}}), "ok null");
  EXPECT_EQ(queue_local("entry-c3", copy_request()), "err Application is closing or updating");
  EXPECT_EQ(run("queue_move_operation", {{"id", "entry-b2"}, {"before", "entry-a1"}}),
            "err Application is closing");
  // While closing, asking for the second entry yields null, yet the plain claim after it still
  // hands out the first, so the queue can drain in order.
  EXPECT_EQ(claim("entry-b2"), "ok null");
  EXPECT_TRUE(claim().starts_with(R"(ok {"id":"entry-a1")"));
  ASSERT_EQ(run("abandon_app_close"), "ok null");
  EXPECT_EQ(queue_local("entry-c3", copy_request()), "ok null");
  // At this point a1 is running and b2 and c3 are pending. A cancelling close clears both lists,
  // and the status then reports nothing left to wait for.
  ASSERT_EQ(run("begin_app_close", {{"cancel", true}}), "ok null");
  const json::Value state = snapshot();
  EXPECT_EQ(state.at("pending").size(), 0U);
  EXPECT_EQ(state.at("running").size(), 0U);
  EXPECT_EQ(run("app_close_status"), "ok false");
}

}  // namespace
}  // namespace tx::operations::test
