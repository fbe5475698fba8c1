// A read-only look into any SQLite database file: its tables and views, and
// one page of rows of one of them, filtered and sorted. Each call opens the
// file, answers and closes it; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "viewers/sqlite_viewer_records.h"

namespace tx::viewers {

struct SqliteViewerRequest {
  std::string path;
  std::optional<std::string> object;  // none: the object list alone
  std::uint32_t offset = 0;
  std::optional<std::string> sort;
  bool descending = false;
  std::string filter;  // empty: no filter
};

inline constexpr std::size_t kSqliteViewerPageRows = 50;
inline constexpr std::chrono::milliseconds kSqliteViewerBudget{3000};

// The page, or the failure's text. Blocks for at most about the budget
// after opening (plus the busy wait of 300 ms).
Result<SqliteViewerPage> inspect_sqlite_database(const SqliteViewerRequest& request,
                                                 std::chrono::milliseconds budget = kSqliteViewerBudget);

// The cell text of a TEXT value: at most 2048 characters of its first 8192
// bytes, invalid bytes as U+FFFD, and "…" when anything was left out.
std::string sqlite_text_cell(std::string_view bytes);

// `name` as an SQL identifier: in double quotes, each inner one doubled.
std::string quote_sql_identifier(std::string_view name);

}  // namespace tx::viewers
