// Two temporary roots, a registry whose work folder is temporary too, and a
// comparison run to its end on the test's own thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/sync_comparison.h"
#include "sync/sync_database.h"
#include "sync/sync_session.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::sync_test {

using namespace tx::sync;

// A whole second, 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kT = 1'700'000'000'000;

// What a test reads back of one row.
struct RowFacts {
  // The kinds, state, reason and action are plain strings, while the optional fields below keep a
  // NULL column apart from an empty or zero value.
  std::string state;
  std::string reason;
  std::string left_kind;   // empty when the side is absent
  std::string right_kind;
  std::optional<std::string> left_error;
  std::optional<std::string> left_link_target;
  std::optional<std::int64_t> left_reparse_tag;
  bool is_dir = false;
  bool left_reparse = false;
  std::string action;
};

// A file of `size` bytes whose last write is `millis` after the epoch.
inline void make_file(const std::filesystem::path& path, std::size_t size, std::int64_t millis) {
  // Creating the parents first lets a test name a nested path such as "clash-a/inner" without
  // preparing its folders.
  std::filesystem::create_directories(path.parent_path());
  test::write_file(path, std::string(size, 'x'));
  // The stamp comes after the write, because writing would move the time again. Access and write
  // time get the same value: 1'700'000'000'250 splits into 1'700'000'000 s and 250'000'000 ns.
  // `millis` must not be negative, since the nanosecond part may not be.
  const struct timespec times[2] = {{millis / 1000, (millis % 1000) * 1'000'000},
                                    {millis / 1000, (millis % 1000) * 1'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A test fills left_ and right_, calls compare() with a request(), then reads the outcome through
// status(), rows(), count_rows() or events().
class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture() {
    std::filesystem::create_directories(left_);
    std::filesystem::create_directories(right_);
  }

  StartSyncCompareRequest request(std::string pattern = "", bool subdirs = true, bool ignore_date = false) const {
    return {left_.string(), right_.string(), std::move(pattern), subdirs, ignore_date};
  }

  // A registered session (no thread) compared to its end here.
  SessionPointer compare(const StartSyncCompareRequest& req,
                         const platform::ItemFileSystem& fs = platform::system_item_file_system()) {
    // The generation goes into both the id and the session, so generation 3 gives "sync-3-0" and a
    // database file of that name in the work folder.
    const auto generation = registry_.take_generation();
    const auto id = fmt::format("sync-{}-0", generation);
    const auto database = registry_.work_folder() / (id + ".sqlite");
    // An EXPECT, because a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(create_sync_database(database).has_value());
    auto session = std::make_shared<SyncSession>(id, database, req.left_root, req.right_root, generation);
    registry_.insert(session);
    // The comparison runs inside this call, so the returned session is already at its end and its
    // rows can be read at once.
    run_sync_comparison(*session, req, [this](const SyncProgressEvent& event) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event);
    }, fs);
    return session;
  }

  // The lock is a temporary that lives to the end of the return statement, so the copy is taken
  // while it is held.
  SyncScanProgress status(const SyncSession& session) const { return *session.status.lock(); }

  // The numbers passed to the statement below are positions in this SELECT, from rel at 0 to
  // action at 10; a column added in the middle shifts all later ones.
  std::map<std::string, RowFacts> rows(const SyncSession& session) const {
    auto connection = open_sync_database(session.database_path).value();
    auto statement = connection
                         .prepare("SELECT rel, state, reason, left_kind, right_kind, left_error, left_link_target, "
                                  "left_reparse_tag, is_dir, left_reparse, action FROM rows")
                         .value();
    std::map<std::string, RowFacts> out;
    while (statement.step().value()) {
      RowFacts facts;
      facts.state = statement.text(1).value();
      facts.reason = statement.text(2).value();
      facts.left_kind = statement.optional_text(3).value().value_or("");
      facts.right_kind = statement.optional_text(4).value().value_or("");
      facts.left_error = statement.optional_text(5).value();
      facts.left_link_target = statement.optional_text(6).value();
      // Checked for NULL first, so a stored tag of 0 stays distinct from no tag.
      if (!statement.is_null(7)) facts.left_reparse_tag = statement.integer(7).value();
      facts.is_dir = statement.integer(8).value() != 0;
      facts.left_reparse = !statement.is_null(9) && statement.integer(9).value() != 0;
      facts.action = statement.text(10).value();
      out.emplace(statement.text(0).value(), std::move(facts));
    }
    return out;
  }

  // `where` is pasted into the SQL as it is, so a caller quotes its own string literals; the
  // default "1" holds for every row.
  std::int64_t count_rows(const SyncSession& session, const std::string& where = "1") const {
    auto connection = open_sync_database(session.database_path).value();
    auto statement = connection.prepare("SELECT COUNT(*) FROM rows WHERE " + where).value();
    // COUNT(*) yields exactly one row even when nothing matches, so a single step is enough.
    statement.step().value();
    return statement.integer(0).value();
  }

  std::vector<SyncProgressEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // Declared before the members built from its path, since members are initialized in this order;
  // they are also destroyed before it.
  test::TempDir temp_;
  std::filesystem::path left_ = temp_.path() / "left";
  std::filesystem::path right_ = temp_.path() / "right";
  SyncSessionRegistry registry_{temp_.path() / "work"};

 private:
  std::mutex events_mutex_;
  std::vector<SyncProgressEvent> events_;
};

}  // namespace tx::sync_test
