// What a root's store holds behind the overlays of listed items: each item's
// label id, tag ids and pinned stack, read inside the caller's transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_records.h"

namespace tx::portable_metadata {

struct StoredItemRows {
  std::optional<std::string> label_id;
  std::vector<std::string> tag_ids;  // ascending; rows that could not be read left out
  std::optional<MediaStack> pinned_stack;
};

// By position in `keys` (distinct item keys). Item by item, one statement run
// each for the label, the tags and the stack membership of every key: what
// the overlays are defined by, and the answer whenever the reads below fail.
Result<std::vector<StoredItemRows>> read_stored_rows_one_by_one(platform::SqliteConnection& connection,
                                                                const std::vector<std::string>& keys);

// The same rows for a large listing: each statement runs over a few hundred
// keys at a time, so SQLite keeps its cursors open across them instead of
// setting a statement up for every item, and the membership table, which has
// no index by item, is scanned once a batch rather than once an item. Any
// failure here is for the caller to answer by reading one by one.
Result<std::vector<StoredItemRows>> read_stored_rows_at_once(platform::SqliteConnection& connection,
                                                             const std::vector<std::string>& keys);

}  // namespace tx::portable_metadata
