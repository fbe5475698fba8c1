// Reading the compared rows of a session a page at a time, filtered by state
// and marking and sorted by one of four orders; the same filter and order
// choose the span of a range assignment.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "sync/comparison_reply_records.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_session.h"

namespace tx::sync {

struct SyncRowFilter {
  std::string clause;               // begins with "WHERE "
  std::vector<std::string> params;  // bound first, in order
};

struct SyncShowFlags {
  bool equal = false;
  bool different = false;
  bool unique_left = false;
  bool unique_right = false;
  bool conflict = false;
  bool special = false;
  bool marked = false;
};

SyncRowFilter build_sync_row_filter(const SyncShowFlags& show);
// The ORDER BY of a sort word; any other word (the empty one too) is the
// name order.
std::string_view sync_sort_order(std::string_view sort_mode);

// The sixteen columns of a page row, in the order `read_sync_row` reads them.
inline constexpr std::string_view kSyncRowColumns =
    "rel, name, is_dir, left_is_dir, left_path, left_size, left_modified, left_reparse, right_is_dir, "
    "right_path, right_size, right_modified, right_reparse, state, action, reason";

// One row of a statement selecting `kSyncRowColumns` (the execution batches
// read theirs with it too). The row's id is its `rel` as spelled.
Result<SyncRow> read_sync_row(const platform::SqliteStatement& statement);

// `get_sync_page`'s body.
Result<SyncPage> read_sync_page(SyncSessionRegistry& registry, const SyncPageRequest& request);

}  // namespace tx::sync
