/*
 * Lists items with competing labels and settles one item by a chosen label. The listing gathers
 * the item keys first, then reads the current label and the candidates per key and resolves them
 * against the catalog. The choice runs in one write transaction: it compares the current label
 * with the one the caller expected, checks the chosen label, stores it and removes the item's
 * conflict rows.
 */
#include "portable_metadata/label_conflicts.h"

#include <algorithm>

#include "platform/sqlite_database.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/transfer_reads.h"

namespace tx::portable_metadata {

namespace {

constexpr std::string_view kReadCurrentLabel = "SELECT label_id FROM item_metadata WHERE rel_path=?1";

// Gives an empty value both for an item without a row and for a row with a null label. The reset
// at the start lets one statement serve many keys, and it also covers the early return, which
// leaves the statement unreset.
Result<std::optional<std::string>> conflict_current_label(platform::SqliteStatement& read, std::string_view key) {
  read.reset();
  read.bind(1, key);
  if (!TX_TRY(read.step())) return std::optional<std::string>();
  auto label = TX_TRY(read.optional_text(0));
  read.reset();
  return label;
}

// Meant for queries that yield one row, such as SELECT EXISTS; the step result is not looked at.
Result<bool> conflict_flag(platform::SqliteStatement& query) {
  TX_TRY(query.step());
  return TX_TRY(query.integer(0)) != 0;
}

}  // namespace

Result<std::vector<LabelConflict>> read_label_conflicts(std::string_view root) {
  auto connection = TX_TRY(open_existing_metadata_store(root));
  const auto catalog = TX_TRY(list_labels(connection));
  std::vector<std::string> keys;
  {
    // At most 200 items are listed per call, the first by path. The block ends this statement
    // before the queries per key begin.
    auto list = TX_TRY(connection.prepare("SELECT DISTINCT rel_path FROM label_conflicts ORDER BY rel_path LIMIT 200"));
    while (TX_TRY(list.step())) keys.push_back(TX_TRY(list.text(0)));
  }
  auto current = TX_TRY(connection.prepare(kReadCurrentLabel));
  auto labels = TX_TRY(connection.prepare("SELECT label_id FROM label_conflicts WHERE rel_path=?1 ORDER BY label_id"));
  std::vector<LabelConflict> conflicts;
  conflicts.reserve(keys.size());
  for (auto& key : keys) {
    LabelConflict conflict;
    conflict.current_label_id = TX_TRY(conflict_current_label(current, key));
    std::vector<std::string> candidate_ids;
    labels.reset();
    labels.bind(1, key);
    while (TX_TRY(labels.step())) candidate_ids.push_back(TX_TRY(labels.text(0)));
    const auto& current_id = conflict.current_label_id;
    // The current label is offered too, so that it can be kept. With candidates a, b and current
    // label c the list becomes a, b, c; a label already among them is not added twice.
    if (current_id && std::find(candidate_ids.begin(), candidate_ids.end(), *current_id) == candidate_ids.end()) {
      candidate_ids.push_back(*current_id);
    }
    conflict.candidates = TX_TRY(conflict_label_definitions(candidate_ids, catalog));
    // Moved only now, because the queries above still bind the key.
    conflict.rel_path = std::move(key);
    conflicts.push_back(std::move(conflict));
  }
  return conflicts;
}

Result<void> apply_label_conflict_choice(std::string_view root, std::string_view rel_path,
                                         std::string_view selected_label_id,
                                         const std::optional<std::string>& expected_current_id) {
  auto connection = TX_TRY(open_existing_metadata_store(root));
  // The write lock is taken before the first read, so no other writer can change the label or the
  // candidates between the checks and the update.
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  std::optional<std::string> current;
  {
    auto read = TX_TRY(connection.prepare(kReadCurrentLabel));
    current = TX_TRY(conflict_current_label(read, rel_path));
  }
  // Two empty values count as equal, so a caller that saw no label passes none.
  if (current != expected_current_id) {
    return fail_text(ErrorKind::Other, std::string(kCurrentLabelChanged));
  }
  bool conflict_label = false;
  bool label_exists = false;
  {
    auto candidate = TX_TRY(connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM label_conflicts WHERE rel_path=?1 AND label_id=?2) AND "
        "EXISTS(SELECT 1 FROM labels WHERE id=?2)"));
    candidate.bind(1, rel_path).bind(2, selected_label_id);
    conflict_label = TX_TRY(conflict_flag(candidate));
    auto exists = TX_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM labels WHERE id=?1)"));
    exists.bind(1, selected_label_id);
    label_exists = TX_TRY(conflict_flag(exists));
  }
  // The label must still be in the catalog and be either a recorded candidate or the current
  // label. With candidates a, b and current label c, choosing c passes although it has no conflict
  // row; an item without a label can take only a or b.
  if (!label_exists || !(conflict_label || current == selected_label_id)) {
    return fail_text(ErrorKind::Other, std::string(kNoLongerCandidate));
  }
  {
    // An upsert, since an item can have conflict rows without a metadata row.
    auto choose = TX_TRY(connection.prepare(
        "INSERT INTO item_metadata(rel_path,label_id,updated_at) VALUES(?1,?2,?3) ON CONFLICT(rel_path) DO UPDATE "
        "SET label_id=excluded.label_id,updated_at=excluded.updated_at"));
    choose.bind(1, rel_path).bind(2, selected_label_id).bind(3, now_rfc3339());
    TX_TRY(choose.run());
    // Removes all candidates of the item, not just the chosen one. Sharing the transaction with
    // the upsert, the new label and the end of the conflict become visible together.
    auto settle = TX_TRY(connection.prepare("DELETE FROM label_conflicts WHERE rel_path=?1"));
    settle.bind(1, rel_path);
    TX_TRY(settle.run());
  }
  return transaction.commit();
}

}  // namespace tx::portable_metadata
