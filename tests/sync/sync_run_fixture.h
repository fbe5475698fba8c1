// A comparison session whose compared rows a test writes itself, in an
// application with an operation registry, and engines that play a script:
// which pairs are refused, which copies complete, skip or fail, which
// deletes fail or are cancelled, and whether free space is granted.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operations/operations_fixture.h"
#include "platform/folder_walk.h"
#include "sync/compared_folders.h"
#include "sync/sync_database.h"
#include "sync/sync_engines.h"
#include "sync/sync_execution.h"
#include "sync/sync_session.h"
#include "test_support/temp_dir.h"

namespace tx::sync_run_test {

using namespace tx::sync;

// One record for each copy call, taken before any scripted failure or cancellation, so failed
// calls are recorded too. The progress fields are sampled at the start of the call, which lets a
// test see what earlier batches added to the base.
struct CopyCall {
  std::vector<std::string> sources;
  bool skip_existing = false;
  records::LocalCopyConflictPolicy policy = records::LocalCopyConflictPolicy::Prompt;
  bool skip_failures = false;
  std::uint64_t files_base = 0;  // the progress base standing during the call
  std::uint64_t files_total = 0;
  std::uint64_t bytes_base = 0;
  std::optional<std::string> label;
};

// Scripts are public fields that a test fills before it runs a session, and the three logs below
// them show what the run asked for. The logs are not cleared between runs, so call numbers go on
// counting: after a run with three copy calls, the next run's first one is number 4.
class ScriptedEngines final : public SyncEngines {
 public:
  explicit ScriptedEngines(operations::OperationRegistry& registry) : registry_(registry) {}

  std::map<std::string, std::string> refused;       // source: refusal text
  std::map<std::string, std::string> skipped;       // source: reason
  std::set<std::string> failed_copies;              // absent from the report
  // Numbers start at 1. A call listed here returns an error instead of a report, so none of its
  // sources has an outcome.
  std::map<std::size_t, std::string> failed_calls;  // call number: error text
  // Replaces the answers as a whole, including those otherwise derived from the policy and the
  // skip_failures argument.
  std::map<std::size_t, SyncCopyAnswers> answered;  // call number: what the user answered for all
  std::string copy_message = "Copied";
  // Runs inside a copy call (number, operation); answers whether the
  // engine reports a cancellation, and how many sources it reports first.
  std::function<std::optional<std::size_t>(std::size_t, const SyncOperation&)> during_copy;
  // A message that starts with "error:" makes the call itself fail; other messages come back in a
  // report whose success is not set.
  std::map<std::string, std::string> failed_deletes;  // path: message
  std::function<bool(const std::string&, const SyncOperation&)> cancel_delete;  // true: cancelled
  std::set<std::string> refused_roots;                                         // no free space

  std::vector<CopyCall> copies;
  std::vector<std::string> deletes;
  std::vector<std::pair<std::string, std::uint64_t>> space_checks;

  std::optional<std::string> refuse_copy_pair(const SyncCopyPair& pair) override {
    const auto found = refused.find(pair.source);
    if (found == refused.end()) return std::nullopt;
    return found->second;
  }

  Result<SyncCopyReport> copy(const SyncOperation& operation, std::span<const SyncCopyPair> pairs,
                              bool skip_existing, records::LocalCopyConflictPolicy policy,
                              bool skip_failures) override {
    CopyCall call{.skip_existing = skip_existing, .policy = policy, .skip_failures = skip_failures};
    // The counts start fresh, so what they hold after apply is the base registered for this
    // operation rather than progress of the call itself.
    operations::ProgressCounts counts;
    call.label = registry_.progress_rebases().apply(operation.op_id, counts);
    call.files_base = counts.files_completed;
    call.files_total = counts.files_total;
    call.bytes_base = counts.bytes_copied;
    for (const auto& pair : pairs) call.sources.push_back(pair.source);
    copies.push_back(call);
    // Read after the push, so the first call is number 1, matching the keys of failed_calls and
    // answered.
    const std::size_t number = copies.size();
    // Returns before during_copy is consulted, so the callback does not run for a failed call.
    if (const auto failed = failed_calls.find(number); failed != failed_calls.end()) {
      return fail_text(ErrorKind::Other, failed->second);
    }
    std::optional<std::size_t> cancelled_after;
    if (during_copy) cancelled_after = during_copy(number, operation);
    // The default answers echo the call: ReplaceAll gives replace_existing, Merge gives
    // skip_existing. The skip_existing argument is only logged and does not shape them.
    SyncCopyReport report{.message = copy_message,
                          .user_cancelled = cancelled_after.has_value(),
                          .answers = {.replace_existing = policy == records::LocalCopyConflictPolicy::ReplaceAll,
                                      .skip_existing = policy == records::LocalCopyConflictPolicy::Merge,
                                      .skip_failures = skip_failures}};
    if (const auto given = answered.find(number); given != answered.end()) report.answers = given->second;
    std::size_t reported = 0;
    for (const auto& pair : pairs) {
      // The limit counts pairs passed, including those that failed. With a limit of 2 and three
      // pairs, the third is left out; if one of the first two is in failed_copies, the report
      // holds a single item. A limit of 0 reports nothing, and one at or above the number of pairs
      // reports them all, still marked as cancelled.
      if (cancelled_after && reported == *cancelled_after) break;
      ++reported;
      // Checked before the skips, so a source in both sets counts as failed.
      if (failed_copies.contains(pair.source)) continue;
      if (const auto skip = skipped.find(pair.source); skip != skipped.end()) {
        report.items[pair.source] = {"skipped", skip->second};
      } else {
        report.items[pair.source] = {"completed", std::nullopt};
      }
    }
    return report;
  }

  Result<SyncDeleteReport> trash(const SyncOperation& operation, const std::string& path) override {
    deletes.push_back(path);
    // The path is logged first, so a cancelled delete still shows in deletes. Cancellation wins
    // over an entry in failed_deletes.
    if (cancel_delete && cancel_delete(path, operation)) {
      return SyncDeleteReport{.user_cancelled = true, .message = "Operation cancelled by user"};
    }
    if (const auto failed = failed_deletes.find(path); failed != failed_deletes.end()) {
      // Six is the length of "error:", so "error:disk gone" fails with "disk gone".
      if (failed->second.starts_with("error:")) return fail_text(ErrorKind::Other, failed->second.substr(6));
      return SyncDeleteReport{.message = failed->second};
    }
    return SyncDeleteReport{.success = true, .message = "Deleted 1 item(s)"};
  }

  bool ensure_free_space(const SyncOperation&, std::uint64_t bytes, const std::string& root) override {
    // Logged whether or not the space is granted. Roots are matched as exact text, so
    // refused_roots needs the strings left_root() and right_root() return.
    space_checks.emplace_back(root, bytes);
    return !refused_roots.contains(root);
  }

 private:
  operations::OperationRegistry& registry_;
};

// One compared row as a test writes it.
struct RowSpec {
  // Relative to both roots, with '/' between folders; it also serves as the row's id.
  std::string rel;
  std::string action;
  bool left = true;
  bool right = true;
  // Stored for each side that is present, so the two sides cannot differ in size.
  std::int64_t size = 10;
  bool is_dir = false;
};

// A plan row as a test reads it back.
struct PlanFacts {
  // The field order matches the column order of the query in plan(), which fills this by position.
  std::int64_t seq = 0;
  std::string row_id;
  std::string action;
  std::string source;
  std::optional<std::string> destination;
  std::int64_t size = 0;
  std::string status;
  std::optional<std::string> error;
};

// A test makes a session from rows, scripts engines_, passes request() to execute(), then reads
// plan() or outcomes() and the logs of the engines.
class SyncRunWorld : public operations::test::OperationsWorld {
 public:
  SyncRunWorld() : sessions_(app().states().manage<SyncSessionRegistry>(temp_.path() / "work")) {}

  std::string left_root() const { return (temp_.path() / "left").string(); }
  std::string right_root() const { return (temp_.path() / "right").string(); }

  SessionPointer make_session(const std::vector<RowSpec>& rows) {
    const auto generation = sessions_.take_generation();
    // Generation 3 gives the id "sync-3-0" and the database "sync-3-0.sqlite" in the work folder.
    const auto id = fmt::format("sync-{}-0", generation);
    const auto database = sessions_.work_folder() / (id + ".sqlite");
    EXPECT_TRUE(create_sync_database(database).has_value());
    auto session = std::make_shared<SyncSession>(id, database, left_root(), right_root(), generation);
    sessions_.insert(session);
    add_rows(*session, rows);
    return session;
  }

  // The folders of the rows made on both sides and recorded as a scan
  // records them, so the run's folder checks pass; the files need not be.
  void add_rows(const SyncSession& session, const std::vector<RowSpec>& rows) {
    auto connection = open_sync_database(session.database_path).value();
    ASSERT_TRUE(connection.execute("BEGIN").has_value());
    for (const auto& [side, root] : {std::pair{SyncSide::Left, left_root()}, std::pair{SyncSide::Right, right_root()}}) {
      std::vector<ComparedFolder> folders;
      const auto record = [&](const std::string& rel) {
        // An empty rel stands for the root itself. The device and inode recorded below identify
        // this very folder, so one deleted and made again under the same name need not match.
        const std::filesystem::path folder = rel.empty() ? root : root + "/" + rel;
        std::filesystem::create_directories(folder);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        folders.push_back({rel, {info.st_dev, info.st_ino}});
      };
      record("");
      for (const RowSpec& row : rows) {
        // Records each parent but not the last part: "a/b/c.txt" gives "a", then "a/b". A row with
        // is_dir set therefore gets no folder of its own unless another row lies beneath it. Rows
        // that share a parent list it once per row.
        for (auto slash = row.rel.find('/'); slash != std::string::npos; slash = row.rel.find('/', slash + 1)) {
          record(row.rel.substr(0, slash));
        }
      }
      ASSERT_TRUE(store_compared_folders(connection, side, folders).has_value());
    }
    auto insert = connection
                      .prepare("INSERT INTO rows(id,rel,name,is_dir,left_path,left_size,right_path,right_size,"
                               "state,action) VALUES(?,?,?,?,?,?,?,?,'different',?)")
                      .value();
    for (const RowSpec& row : rows) {
      // SQLite takes new bindings only after a statement that has run is reset.
      insert.reset();
      // Id and rel are the same text, while name is the last part: "a/b.txt" is named "b.txt".
      insert.bind(1, row.rel).bind(2, row.rel).bind(3, std::filesystem::path(row.rel).filename().string());
      insert.bind(4, std::int64_t{row.is_dir});
      if (row.left) {
        insert.bind(5, left_root() + "/" + row.rel).bind(6, row.size);
      } else {
        // SQLite keeps bindings across a reset, so without explicit nulls this row would take over
        // the previous row's path and size.
        insert.bind_null(5).bind_null(6);
      }
      if (row.right) {
        insert.bind(7, right_root() + "/" + row.rel).bind(8, row.size);
      } else {
        insert.bind_null(7).bind_null(8);
      }
      insert.bind(9, row.action);
      ASSERT_TRUE(insert.run().has_value());
    }
    // Drops the statement first, since SQLite refuses to commit while a write statement is still
    // in progress.
    insert = {};
    ASSERT_TRUE(connection.execute("COMMIT").has_value());
  }

  // Opens a connection of its own on each call, so it reads what the run has committed, in plan
  // order.
  std::vector<PlanFacts> plan(const SyncSession& session) const {
    auto connection = open_sync_database(session.database_path).value();
    auto statement =
        connection.prepare("SELECT seq,row_id,action,source,destination,size,status,error FROM execution_plan "
                           "ORDER BY seq")
            .value();
    std::vector<PlanFacts> out;
    while (statement.step().value()) {
      out.push_back({statement.integer(0).value(), statement.text(1).value(), statement.text(2).value(),
                     statement.text(3).value(), statement.optional_text(4).value(), statement.integer(5).value(),
                     statement.text(6).value(), statement.optional_text(7).value()});
    }
    return out;
  }

  // "status" or "status: error" per plan row, by its source's last name.
  std::map<std::string, std::string> outcomes(const SyncSession& session) const {
    std::map<std::string, std::string> out;
    for (const PlanFacts& row : plan(session)) {
      // Action, space and row id, as in "delete-left a/b.txt". If two plan rows share a key, the
      // one with the higher seq stays.
      const std::string key = row.action + " " + row.row_id;
      out[key] = row.error ? row.status + ": " + *row.error : row.status;
    }
    return out;
  }

  ExecuteSyncRequest request(const SyncSession& session, std::vector<std::string> actions = {},
                             bool confirm = false, bool retry = false) const {
    // An empty list means all five actions, so a request for no action cannot be made here.
    if (actions.empty()) {
      actions = {"copy-left-to-right", "copy-right-to-left", "delete-left", "delete-right", "delete-both"};
    }
    // The operation id is the same for every request, so during_copy and cancel_delete can refer
    // to it by that text.
    return {session.id, session.generation, "sync-op-1", std::move(actions), confirm, retry};
  }

  Result<SyncExecutionResult> execute(const ExecuteSyncRequest& request) {
    return execute_sync_session_task(sessions_, app(), registry_, engines_, request);
  }

  // One comparable text for either outcome: "err " and the error's text, or the result as JSON.
  static std::string counts(const Result<SyncExecutionResult>& result) {
    if (!result) return "err " + result.error().text();
    return json::to_text(*result);
  }

  // Declared before sessions_, whose initializer needs its path; members are built in this order.
  tx::test::TempDir temp_;
  SyncSessionRegistry& sessions_;
  ScriptedEngines engines_{registry_};
};

}  // namespace tx::sync_run_test
