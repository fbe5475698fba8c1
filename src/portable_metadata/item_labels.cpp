/*
 * Reads and writes the label column of an item's row in the metadata store. Both entry points open
 * the store, turn the item's path into its key under the root and end in the same upsert. Setting
 * a label is that one statement; stepping first looks up the current label and picks its successor
 * inside a transaction.
 */
#include "portable_metadata/item_labels.h"

#include "platform/sqlite_database.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

Result<void> upsert_item_label(platform::SqliteConnection& connection, const std::string& key,
                               const std::optional<std::string>& label_id) {
  // On conflict just the label and the time are replaced, so the row's other columns keep their
  // values.
  auto upsert = TX_TRY(connection.prepare(
      "INSERT INTO item_metadata (rel_path, label_id, updated_at) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(rel_path) DO UPDATE SET label_id = excluded.label_id, updated_at = excluded.updated_at"));
  upsert.bind(1, key).bind(2, label_id).bind(3, now_rfc3339());
  return upsert.run();
}

Result<std::optional<std::string>> next_label(platform::SqliteConnection& connection,
                                              const std::string& current) {
  auto next = TX_TRY(connection.prepare(
      "SELECT CASE WHEN terminal != 0 THEN NULL ELSE next_label_id END FROM labels WHERE id = ?1"));
  next.bind(1, current);
  // Failing here returns before the upsert, so the item's stored label id stays.
  if (!TX_TRY(next.step())) return fail_text(ErrorKind::NotFound, std::string(kMissingCurrentLabel));
  // A label that ends its workflow, or names no next one, keeps the item.
  auto following = TX_TRY(next.optional_text(0));
  return following ? following : std::optional<std::string>(current);
}

Result<std::optional<std::string>> first_label(platform::SqliteConnection& connection,
                                               const std::string& workflow_id) {
  // Equal sort orders fall back to the name: of (2, "A"), (1, "C") and (1, "B"), the label "B" is
  // chosen.
  auto first =
      TX_TRY(connection.prepare("SELECT id FROM labels WHERE workflow_id = ?1 ORDER BY sort_order, name LIMIT 1"));
  first.bind(1, workflow_id);
  // A workflow without labels is no error: the step then stores an empty label and succeeds.
  if (!TX_TRY(first.step())) return std::optional<std::string>();
  return std::optional<std::string>(TX_TRY(first.text(0)));
}

}  // namespace

Result<void> write_item_label(std::string_view root, std::string_view item,
                              const std::optional<std::string>& label_id) {
  auto connection = TX_TRY(open_metadata_store(root));
  const auto key = TX_TRY(relative_item_key(root, item));
  return upsert_item_label(connection, key, label_id);
}

Result<std::optional<std::string>> step_item_label(std::string_view root, std::string_view item,
                                                   const std::optional<std::string>& workflow_id) {
  auto connection = TX_TRY(open_metadata_store(root));
  const auto key = TX_TRY(relative_item_key(root, item));
  const auto workflow = workflow_id.value_or(std::string(kDefaultWorkflowId));
  // IMMEDIATE takes the write lock before the label is read; a deferred transaction would ask for
  // it at the upsert, when another writer may have got in between.
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  std::optional<std::string> current;
  {
    auto read = TX_TRY(connection.prepare("SELECT label_id FROM item_metadata WHERE rel_path = ?1"));
    read.bind(1, key);
    // An item with no row and one whose label was taken off both leave `current` empty.
    if (TX_TRY(read.step())) current = TX_TRY(read.optional_text(0));
  }
  std::optional<std::string> label;
  if (current) {
    label = TX_TRY(next_label(connection, *current));
  } else {
    // The workflow matters just here; an item that has a label follows that label's own successor.
    label = TX_TRY(first_label(connection, workflow));
  }
  TX_TRY(upsert_item_label(connection, key, label));
  TX_TRY(transaction.commit());
  return label;
}

}  // namespace tx::portable_metadata
