// Two managed roots for transfer tests: connections as the commands open
// them, a digest computed by the sha256sum tool, and a small source
// vocabulary written with the store's own columns.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_store.h"
#include "store_fixture.h"
#include "test_support/subprocess.h"

namespace tx::test {

inline platform::SqliteConnection open_transfer_store(const MetadataRoot& root) {
  auto connection = portable_metadata::open_metadata_store(root.root());
  EXPECT_TRUE(connection) << result_text(connection);
  return connection ? std::move(*connection) : platform::SqliteConnection();
}

// The lower-case hex SHA-256 of the text, from the coreutils tool rather
// than our own hashing.
inline std::string tool_sha256(const std::string& text) {
  const auto result = run_process("/usr/bin/sha256sum", {}, text);
  EXPECT_EQ(result.exit_code, 0) << "the sha256sum tool: " << result.err;
  return result.out.substr(0, 64);
}

inline std::string tool_import_prefix(const std::string& identity) {
  return "tx-import-" + tool_sha256(identity) + "-";
}

// Workflow "wf" (labels a -> b, b terminal with shortcut k) and tag "t".
inline void add_flow_vocabulary(const MetadataRoot& root) {
  root.execute(
      "INSERT INTO label_workflows VALUES ('wf', 'Flow', 1);"
      "INSERT INTO labels VALUES ('a', 'wf', 'A', '#a', '', 1, NULL, 'b', 0), ('b', 'wf', 'B', '#b', '', 2, 'k', NULL, 1);"
      "INSERT INTO tags VALUES ('t', 'Trip', 'trip', '#t')");
}

// The identity text of "wf" as carried from `root_key`, written out by hand.
inline std::string flow_identity(const std::string& root_key, const std::string& b_color = "#b") {
  return "[\"" + root_key + R"(",{"id":"wf","name":"Flow","sortOrder":1},[)" +
         R"({"id":"a","workflowId":"wf","name":"A","color":"#a","description":"","sortOrder":1,"shortcut":null,)"
         R"("nextLabelId":"b","terminal":false},)" +
         R"({"id":"b","workflowId":"wf","name":"B","color":")" + b_color +
         R"(","description":"","sortOrder":2,"shortcut":"k","nextLabelId":null,"terminal":true}]])";
}

inline std::string trip_identity(const std::string& root_key) {
  return "[\"" + root_key + R"(",{"id":"t","name":"Trip","slug":"trip","color":"#t"}])";
}

}  // namespace tx::test
