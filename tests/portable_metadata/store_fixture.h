// A temporary managed root, direct reads of its store, and workers in
// processes of their own that start together.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sqlite_database.h"
#include "test_support/subprocess.h"
#include "portable_metadata/metadata_store.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::test {

class MetadataRoot {
 public:
  std::string root() const { return (folder_.path() / "root").string(); }
  std::string item(std::string_view relative) const { return root() + "/" + std::string(relative); }

  // The rows of a query, each row's columns joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(std::string_view sql) const {
    auto connection = platform::SqliteConnection::open(portable_metadata::metadata_store_path(root()),
                                                       platform::SqliteAccess::ReadOnly, 5000);
    EXPECT_TRUE(connection) << result_text(connection);
    if (!connection) return {};
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << result_text(statement);
    if (!statement) return {};
    std::vector<std::string> rows;
    for (;;) {
      auto more = statement->step();
      EXPECT_TRUE(more) << result_text(more);
      if (!more || !*more) return rows;
      std::string row;
      for (int column = 0; column < statement->column_count(); ++column) {
        if (column > 0) row += '|';
        if (statement->is_null(column)) {
          row += "NULL";
        } else if (auto text = statement->text(column)) {
          row += *text;
        } else {
          row += std::to_string(*statement->integer(column));
        }
      }
      rows.push_back(std::move(row));
    }
  }

  // The same rows as the sqlite3 tool reads them, an oracle apart from our
  // own database layer. A missing tool fails the test (scripts/setup
  // installs it).
  std::vector<std::string> tool_rows(std::string_view sql) const {
    const std::filesystem::path tool = "/usr/bin/sqlite3";
    if (!std::filesystem::exists(tool)) {
      ADD_FAILURE() << "the sqlite3 tool is missing: run scripts/setup";
      return {};
    }
    const auto result = run_process(tool, {"-readonly", "-batch", "-noheader", "-list", "-separator", "|",
                                           "-nullvalue", "NULL", portable_metadata::metadata_store_path(root()),
                                           std::string(sql)},
                                    "");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> rows;
    std::size_t begin = 0;
    for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
      rows.push_back(result.out.substr(begin, end - begin));
    }
    return rows;
  }

  // Runs statements on the store, opened (and so created) as commands do.
  void execute(std::string_view sql) const {
    auto connection = portable_metadata::open_metadata_store(root());
    ASSERT_TRUE(connection) << result_text(connection);
    const auto done = connection->execute(sql);
    ASSERT_TRUE(done) << result_text(done);
  }

 private:
  TempDir folder_;
};

// Runs `work` in `count` forked processes that start together once all
// exist; each writes one line per result to its pipe. All lines, in no set
// order. Every child is killed if the wait runs out. `before_start` runs in
// this process once the children exist (so they inherit nothing it opens),
// `after_start` once they are released.
inline std::vector<std::string> run_in_processes(int count, const std::function<std::vector<std::string>(int)>& work,
                                                 const std::function<void()>& before_start = {},
                                                 const std::function<void()>& after_start = {}) {
  int start[2];
  EXPECT_EQ(::pipe(start), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int index = 0; index < count; ++index) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::close(start[1]);
      char go;
      (void)!::read(start[0], &go, 1);  // released when the parent closes its end
      std::string text;
      for (const auto& line : work(index)) text += line + "\n";
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.push_back({pid, out[0]});
  }
  ::close(start[0]);
  if (before_start) before_start();
  ::close(start[1]);
  if (after_start) after_start();
  const auto until = std::chrono::steady_clock::now() + wait_deadline();
  std::vector<std::string> lines;
  for (auto& child : children) {
    std::string text;
    char buffer[4096];
    for (;;) {
      if (wait_for_fd(child.out, POLLIN, until) == 0) {
        for (auto& each : children) ::kill(each.pid, SIGKILL);
        for (auto& each : children) ::waitpid(each.pid, nullptr, 0);
        throw WaitTimedOut("the results of the worker processes", wait_deadline());
      }
      const auto got = ::read(child.out, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      lines.push_back(text.substr(begin, end - begin));
    }
  }
  return lines;
}

}  // namespace tx::test
