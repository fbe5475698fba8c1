// The whole-archive command handlers with stand-in jobs: registration
// before the job, "op-start" for packing only, unregistration before every
// reply, refusals that start nothing, and the join-failure texts. Then the
// job reporting's two audiences.
#include <gtest/gtest.h>

#include <atomic>

#include "archive/archive_job_commands.h"
#include "archive/archive_job_reporting.h"
#include "json/json.h"
#include "operations/operation_events.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

// Runs the archive command handlers with jobs supplied by each test in place of real packing,
// extracting, opening and testing. A test fills jobs_ with lambdas, sends JSON arguments through
// run, then compares the reply text, the operation registry and the events the shell recorded. The
// constructor adds the registry to the app's states before a handler runs, so an id can be looked
// up both inside the job and after the reply. The last test leaves the handlers out and calls the
// reporting functions directly.
class ArchiveJobCommands : public ::testing::Test {
 protected:
  ArchiveJobCommands() {
    app_.app().states().manage<operations::OperationRegistry>();
  }
  operations::OperationRegistry& registry() { return app_.app().state<operations::OperationRegistry>(); }

  // Runs one handler with the jobs under test, as the table would.
  template <core::Task<void> (*Run)(core::Call&, const ArchiveJobs&)>
  std::string run(std::string_view command, json::Value args) {
    // The handler below is passed as a plain function pointer and cannot capture the fixture, so
    // it finds the jobs through this static. It is set again on each call because each test has
    // its own fixture object, and an old pointer would dangle.
    static ArchiveJobs* current = nullptr;
    current = &jobs_;
    // The call is taken by value so that it lives in the coroutine's frame while Run, which holds
    // a reference to it, is awaited.
    static constexpr auto handler = [](core::Call call) -> core::Task<void> { co_await Run(call, *current); };
    const core::CommandEntry entry{command, core::CommandKind::Async, nullptr, +handler};
    return app_.run_entry(entry, std::move(args));
  }

  // Keeps the order of recording, so front() is the earliest event of that name and back() the
  // latest.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& event : app_.shell().recorded_events())
      if (event.event == name) out.push_back(event.payload_json);
    return out;
  }

  tx::test::AppFixture app_;
  ArchiveJobs jobs_;
  // Atomic because the job writes it and need not run on the test's thread.
  std::atomic<bool> registered_during_job{false};
};

TEST_F(ArchiveJobCommands, CreateRegistersStartsAndUnregisters) {
  jobs_.pack = [this](core::App&, operations::OperationRegistry& registry, PackJobInput input) -> Result<void> {
    // Looked up from inside the job: the id must already be registered when the job begins, since
    // a cancel request could arrive from then on.
    registered_during_job = registry.get_operation_control("op-1").has_value();
    EXPECT_EQ(input.sources.size(), 3u);
    EXPECT_EQ(input.op_id, "op-1");
    EXPECT_EQ(input.compression, "fast");
    return {};
  };
  const std::string reply = run<&run_create_archive>(
      "create_archive",
      {{"sources", {"/a", "/b", "/c"}}, {"destination", "/d.zip"}, {"compression", "fast"}, {"opId", "op-1"}});
  EXPECT_EQ(reply, "ok null");
  EXPECT_TRUE(registered_during_job);
  // The reply has been given by now, so the id must be gone again.
  EXPECT_FALSE(registry().get_operation_control("op-1"));
  const auto starts = events("op-start");
  ASSERT_EQ(starts.size(), 1u);
  const auto start = json::parse_value(starts[0]);
  EXPECT_EQ(start["operation"], "pack");
  // The sources are just names here, so 3 is the number of paths passed in, not a count of files
  // found inside them. The byte total is sent as 0.
  EXPECT_EQ(start["files_total"], 3);
  EXPECT_EQ(start["bytes_total"], 0);
}

TEST_F(ArchiveJobCommands, WithoutAnIdNothingIsRegisteredOrSent) {
  int runs = 0;
  jobs_.pack = [&](core::App&, operations::OperationRegistry&, PackJobInput) -> Result<void> {
    ++runs;
    return {};
  };
  jobs_.extract = [&](core::App&, operations::OperationRegistry&, ExtractJobInput input) -> Result<void> {
    ++runs;
    // Arguments left out of the JSON reach the job as unset values and do not cause a refusal.
    EXPECT_FALSE(input.op_id);
    EXPECT_FALSE(input.preserve_paths);
    return {};
  };
  EXPECT_EQ(run<&run_create_archive>("create_archive", {{"sources", {"/a"}}, {"destination", "/d.zip"}}), "ok null");
  EXPECT_EQ(run<&run_extract_archive>("extract_archive", {{"archivePath", "/a.zip"}, {"destination", "/out"}}),
            "ok null");
  // Both jobs must have run: a missing id takes away the registration and the events, not the
  // work.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(app_.shell().recorded_events().empty());
}

TEST_F(ArchiveJobCommands, FailuresStillUnregisterAndPassTheirText) {
  jobs_.extract = [](core::App&, operations::OperationRegistry& registry, ExtractJobInput input) -> Result<void> {
    EXPECT_TRUE(registry.get_operation_control("x-1"));
    EXPECT_EQ(input.password, "pw");
    return fail_text(ErrorKind::Other, "ARCHIVE_INVALID_PASSWORD");
  };
  const json::Value args = {{"archivePath", "/a.zip"}, {"destination", "/out"}, {"opId", "x-1"}, {"password", "pw"}};
  EXPECT_EQ(run<&run_extract_archive>("extract_archive", args), "err ARCHIVE_INVALID_PASSWORD");
  EXPECT_FALSE(registry().get_operation_control("x-1"));
  EXPECT_TRUE(events("op-start").empty());  // the extraction job sends its own
  // The same id registers again afterwards.
  jobs_.extract = [](core::App&, operations::OperationRegistry&, ExtractJobInput) -> Result<void> { return {}; };
  EXPECT_EQ(run<&run_extract_archive>("extract_archive", args), "ok null");
}

TEST_F(ArchiveJobCommands, JoinFailuresHaveEachCommandsText) {
  // The parameter pack lets one lambda fit three different job signatures. The return type must be
  // written out, because a body that just throws would be deduced as void.
  const auto boom = [](auto&&...) -> Result<void> { throw std::runtime_error("boom"); };
  jobs_.pack = boom;
  jobs_.extract = boom;
  jobs_.open = boom;
  jobs_.test = [](TestJobInput) -> Result<records::ArchiveTestResult> { throw std::runtime_error("boom"); };
  // The empty source list still reaches the job, as the reply is the job's exception and not a
  // complaint about the arguments.
  EXPECT_EQ(run<&run_create_archive>("create_archive", {{"sources", json::Value::array()}, {"destination", "/d"},
                                                        {"opId", "p"}}),
            "err Task failed: boom");
  EXPECT_EQ(run<&run_extract_archive>("extract_archive", {{"archivePath", "/a"}, {"destination", "/d"}, {"opId", "e"}}),
            "err Task failed: boom");
  EXPECT_EQ(run<&run_test_archive>("test_archive", {{"archivePath", "/a"}}), "err Archive test failed: boom");
  // Opening passes the exception's text on bare, while packing and extracting put "Task failed: "
  // before it and testing "Archive test failed: ".
  EXPECT_EQ(run<&run_open_archive_file>("open_archive_file",
                                        {{"path", "/a.zip::b"}, {"extractAll", false}, {"opId", "o"}}),
            "err boom");
  // The ids must be released on the exception path too, not just when a job returns an error.
  for (const char* id : {"p", "e", "o"}) EXPECT_FALSE(registry().get_operation_control(id)) << id;
}

TEST_F(ArchiveJobCommands, OpenKeepsTheRecordStartedAndTestRegistersNothing) {
  jobs_.open = [this](core::App&, operations::OperationRegistry& registry, OpenJobInput input) -> Result<void> {
    const auto control = registry.get_operation_control("open-1");
    // A missing record makes this false through the short circuit, so the pointer is not followed
    // when the id was not registered.
    registered_during_job = control && control->started().load();
    EXPECT_TRUE(input.extract_all);
    EXPECT_FALSE(input.password);  // null is the same as absent
    return {};
  };
  EXPECT_EQ(run<&run_open_archive_file>("open_archive_file", {{"path", "/a.zip::b"}, {"extractAll", true},
                                                              {"password", nullptr}, {"opId", "open-1"}}),
            "ok null");
  EXPECT_TRUE(registered_during_job);
  EXPECT_FALSE(registry().get_operation_control("open-1"));
  EXPECT_TRUE(events("op-start").empty());
  // Unlike the password, extractAll has no default: leaving it out is refused while the arguments
  // are read.
  EXPECT_TRUE(run<&run_open_archive_file>("open_archive_file", {{"path", "/a.zip::b"}, {"opId", "o"}})
                  .starts_with("err invalid args `extractAll`"));

  jobs_.test = [](TestJobInput input) -> Result<records::ArchiveTestResult> {
    // The length of the path is returned as the byte count, so the 6 in the reply shows that
    // "/a.zip" arrived whole.
    return records::ArchiveTestResult{"ZIP", 2, input.archive_path.size(), {"w"}};
  };
  EXPECT_EQ(run<&run_test_archive>("test_archive", {{"archivePath", "/a.zip"}}),
            "ok {\"archive_type\":\"ZIP\",\"entries_tested\":2,\"bytes_tested\":6,\"warnings\":[\"w\"]}");
  EXPECT_TRUE(app_.shell().recorded_events().empty());
}

TEST_F(ArchiveJobCommands, RefusedRegistrationStartsNothing) {
  int runs = 0;
  jobs_.pack = [&](core::App&, operations::OperationRegistry&, PackJobInput) -> Result<void> {
    ++runs;
    return {};
  };
  // Closing takes two steps, begin and commit. Both are asserted, because without the committed
  // state the registration below would not be refused.
  ASSERT_TRUE(registry().begin_app_close(false));
  ASSERT_TRUE(registry().commit_app_close());
  const auto reply =
      run<&run_create_archive>("create_archive", {{"sources", {"/a"}}, {"destination", "/d.zip"}, {"opId", "c"}});
  EXPECT_EQ(reply, "err Application is closing");
  // No run and no event together show that registration comes before both the start event and the
  // job.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(app_.shell().recorded_events().empty());
}

TEST_F(ArchiveJobCommands, ReportingGoesToOneAudience) {
  core::App& app = app_.app();
  report_archive_progress(app, std::nullopt, "pack", "Starting...", {1, 2, 3, 4});
  // The last two numbers, 9 and 10, are the progress within the current file. The event sent
  // without an id has no fields for them, so they are absent from the text expected below.
  report_archive_file_progress(app, std::nullopt, "unpack", "a.txt", {5, 6, 7, 8}, 9, 10);
  finish_archive_job(app, std::nullopt, "pack", true, 4, std::nullopt);
  finish_archive_job(app, std::nullopt, "unpack", false, 0, "Operation cancelled");
  EXPECT_EQ(events("operation-progress"),
            (std::vector<std::string>{
                "{\"bytes_copied\":1,\"bytes_total\":2,\"current_file\":\"Starting...\",\"files_completed\":3,"
                "\"files_total\":4,\"operation\":\"pack\"}",
                "{\"bytes_copied\":5,\"bytes_total\":6,\"current_file\":\"a.txt\",\"files_completed\":7,"
                "\"files_total\":8,\"operation\":\"unpack\"}"}));
  EXPECT_EQ(events("operation-complete"),
            (std::vector<std::string>{
                "{\"error\":null,\"files_count\":4,\"operation\":\"pack\",\"success\":true}",
                "{\"error\":\"Operation cancelled\",\"files_count\":0,\"operation\":\"unpack\",\"success\":false}"}));
  EXPECT_TRUE(events("op-progress").empty());

  // With an id, only the registry's events; only the exact text is a user
  // cancellation.
  const std::pair<const char*, bool> endings[] = {
      {"Operation cancelled", true}, {"operation cancelled", false}, {"Operation cancelled.", false}};
  int n = 0;
  for (const auto& [text, cancelled] : endings) {
    const std::string id = fmt::format("job-{}", n++);
    // Each round follows the order of a real job: register, start, progress, finish, unregister.
    ASSERT_TRUE(registry().register_operation_control(id));
    operations::emit_operation_start(app, id, "unpack", 1, 1);
    report_archive_file_progress(app, id, "unpack", "f", {0, 1, 0, 1}, 5, 6);
    // No separate flag says that the user cancelled; it is derived from this text. A change of
    // case or an added full stop turns the ending into an ordinary failure.
    finish_archive_job(app, id, "unpack", false, 0, std::string(text));
    registry().unregister_operation(id);
    const auto complete = json::parse_value(events("op-complete").back());
    EXPECT_EQ(complete["op_id"], id);
    EXPECT_EQ(complete["error"], text);
    EXPECT_EQ(complete["user_cancelled"], cancelled) << text;
  }
  const auto progress = json::parse_value(events("op-progress").front());
  EXPECT_EQ(progress["current_file_bytes_copied"], 5);
  EXPECT_EQ(progress["current_file_bytes_total"], 6);
  // Still the two events from the calls without an id: the three jobs with ids must add none here.
  EXPECT_EQ(events("operation-progress").size(), 2u);
  EXPECT_EQ(events("operation-complete").size(), 2u);
}

}  // namespace
}  // namespace tx::archive
