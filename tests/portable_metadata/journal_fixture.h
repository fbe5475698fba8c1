// A journal beside a managed root: its path in a fresh configuration folder,
// reads of any database through the sqlite3 tool, and the labelled items the
// journal tests capture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "portable_metadata/journal_records.h"
#include "store_fixture.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::test {

// The rows of a query as the sqlite3 tool reads them, columns joined by "|"
// (NULL as "NULL"), an oracle apart from our own database layer. A missing
// tool fails the test (scripts/setup installs it).
inline std::vector<std::string> sqlite_tool_rows(const std::filesystem::path& database, std::string_view sql) {
  const std::filesystem::path tool = "/usr/bin/sqlite3";
  if (!std::filesystem::exists(tool)) {
    ADD_FAILURE() << "the sqlite3 tool is missing: run scripts/setup";
    return {};
  }
  const auto result = run_process(tool, {"-readonly", "-batch", "-noheader", "-list", "-separator", "|",
                                         "-nullvalue", "NULL", database.string(), std::string(sql)},
                                  "");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> rows;
  std::size_t begin = 0;
  for (std::size_t end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    rows.push_back(result.out.substr(begin, end - begin));
  }
  return rows;
}

class JournalFolder {
 public:
  std::filesystem::path config() const { return folder_.path() / "config"; }
  std::filesystem::path journal() const { return config() / "metadata-operations.sqlite"; }
  std::vector<std::string> rows(std::string_view sql) const { return sqlite_tool_rows(journal(), sql); }

 private:
  TempDir folder_;
};

// photos/a.jpg labelled with a tag, photos/sub/b.jpg with a pending conflict
// and its history, photos2/c.jpg and photo.jpg outside the folder photos.
inline void label_photo_items(const MetadataRoot& root) {
  root.execute(
      "INSERT INTO tags VALUES ('t-family', 'Family', 'family', '#fff');"
      "INSERT INTO item_metadata VALUES ('photos/a.jpg', 'approved', 'T1'), ('photos/sub/b.jpg', NULL, 'T5'),"
      " ('photos2/c.jpg', 'draft', 'T1'), ('photo.jpg', 'draft', 'T1');"
      "INSERT INTO item_tags VALUES ('photos/a.jpg', 't-family', 'T2'), ('photo.jpg', 't-family', 'T2');"
      "INSERT INTO label_conflicts VALUES ('photos/sub/b.jpg', 'review', 'T6');"
      "INSERT INTO label_conflict_catalogs VALUES ('c-one', '[[],[]]');"
      "INSERT INTO label_conflict_history VALUES ('photos/sub/b.jpg', 'review', 'approved', 'c-one', 'T3')");
}

inline portable_metadata::JournalRequest journal_request(std::string root, std::string source,
                                                         std::string destination, bool keep_source = false) {
  return {.root_path = std::move(root), .source_path = std::move(source),
          .destination_path = std::move(destination), .keep_source = keep_source,
          .transfer_labels = true, .transfer_tags = true};
}

}  // namespace tx::test
