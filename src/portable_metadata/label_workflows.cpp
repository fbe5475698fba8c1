/*
 * Reads a store's label catalog from SQLite and replaces one workflow together with its labels.
 * The label queries share one column list and one row reader, so they yield the same records in
 * different orders. Some readers run on a connection the caller already holds, while the root
 * variants open the store first and hand it on. A save takes the write lock, checks the submitted
 * labels against stored assignments, and only then deletes the old rows, inserts the new ones and
 * commits.
 */
#include "portable_metadata/label_workflows.h"

#include <algorithm>

#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

// label_definition_from_row reads these columns by position, from id at 0 to terminal at 8. A
// column added in the middle shifts those after it, so both places must change together.
constexpr std::string_view kLabelColumns =
    "SELECT id, workflow_id, name, color, description, sort_order, shortcut, next_label_id, terminal FROM labels";

Result<LabelDefinition> label_definition_from_row(const platform::SqliteStatement& row) {
  LabelDefinition label;
  label.id = TX_TRY(row.text(0));
  label.workflow_id = TX_TRY(row.optional_text(1));
  label.name = TX_TRY(row.text(2));
  label.color = TX_TRY(row.text(3));
  label.description = TX_TRY(row.text(4));
  label.sort_order = TX_TRY(row.integer(5));
  label.shortcut = TX_TRY(row.optional_text(6));
  label.next_label_id = TX_TRY(row.optional_text(7));
  label.terminal = TX_TRY(row.integer(8)) != 0;
  return label;
}

// Parameters must be bound before the call, as stepping starts here. No rows give an empty list,
// and a failed row gives the error, not a partial list.
Result<std::vector<LabelDefinition>> read_labels(platform::SqliteStatement& statement) {
  std::vector<LabelDefinition> labels;
  while (TX_TRY(statement.step())) labels.push_back(TX_TRY(label_definition_from_row(statement)));
  return labels;
}

bool is_submitted(const std::vector<LabelDefinition>& labels, std::string_view id) {
  return std::any_of(labels.begin(), labels.end(), [&](const auto& label) { return label.id == id; });
}

}  // namespace

Result<std::vector<LabelWorkflow>> read_label_workflows(platform::SqliteConnection& connection) {
  auto statement =
      TX_TRY(connection.prepare("SELECT id, name, sort_order FROM label_workflows ORDER BY sort_order, name"));
  std::vector<LabelWorkflow> workflows;
  while (TX_TRY(statement.step())) {
    workflows.push_back({TX_TRY(statement.text(0)), TX_TRY(statement.text(1)), TX_TRY(statement.integer(2))});
  }
  return workflows;
}

Result<std::vector<LabelDefinition>> read_workflow_labels(platform::SqliteConnection& connection,
                                                          std::string_view workflow_id) {
  // A label whose workflow is null never matches, since SQL equality with null is not true;
  // list_labels does return it.
  auto statement = TX_TRY(connection.prepare(std::string(kLabelColumns) +
                                             " WHERE workflow_id = ?1 ORDER BY sort_order, name"));
  statement.bind(1, workflow_id);
  return read_labels(statement);
}

Result<std::vector<LabelDefinition>> list_labels(platform::SqliteConnection& connection) {
  auto statement =
      TX_TRY(connection.prepare(std::string(kLabelColumns) + " ORDER BY workflow_id, sort_order, name"));
  return read_labels(statement);
}

// The submission counts as the whole new content of the workflow. With labels a and b, where a
// leads to b, the transitions pass; with a alone they fail, as b is not in the list. An empty
// submission passes when no item or conflict uses a label of the workflow.
Result<void> check_workflow_labels(platform::SqliteConnection& connection, std::string_view workflow_id,
                                   const std::vector<LabelDefinition>& labels) {
  for (const auto& label : labels) {
    if (label.next_label_id && !is_submitted(labels, *label.next_label_id)) {
      return fail_text(ErrorKind::Invalid, std::string(kMissingTransition));
    }
  }
  // The outer filter keeps only ids stored under this workflow, so labels of other workflows in
  // use do not block the save.
  auto in_use = TX_TRY(connection.prepare(
      "SELECT DISTINCT label_id FROM (SELECT label_id FROM item_metadata UNION SELECT label_id FROM "
      "label_conflicts) WHERE label_id IN (SELECT id FROM labels WHERE workflow_id = ?1)"));
  in_use.bind(1, workflow_id);
  while (TX_TRY(in_use.step())) {
    if (!is_submitted(labels, TX_TRY(in_use.text(0)))) {
      return fail_text(ErrorKind::Invalid, std::string(kLabelStillAssigned));
    }
  }
  return {};
}

Result<std::vector<LabelWorkflow>> list_root_label_workflows(std::string_view root) {
  auto connection = TX_TRY(open_metadata_store(root));
  return read_label_workflows(connection);
}

Result<std::vector<LabelDefinition>> list_root_workflow_labels(std::string_view root,
                                                               const std::optional<std::string>& workflow_id) {
  auto connection = TX_TRY(open_metadata_store(root));
  return read_workflow_labels(connection, workflow_id.value_or(std::string(kDefaultWorkflowId)));
}

Result<void> replace_label_workflow(std::string_view root, const std::optional<std::string>& workflow_id,
                                    const std::optional<std::string>& workflow_name,
                                    const std::vector<LabelDefinition>& labels) {
  auto connection = TX_TRY(open_metadata_store(root));
  const auto id = workflow_id.value_or(std::string(kDefaultWorkflowId));
  const auto name = workflow_name.value_or(std::string(kDefaultWorkflowName));
  // Immediate, not deferred: in write-ahead mode a transaction that read
  // first cannot wait for another writer when it comes to write (SQLite
  // answers "database is locked" at once), so a save beside any other write
  // to the store failed. Taking the write lock first waits its turn.
  auto transaction = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  // This must come before the delete: the check finds the workflow's labels by their stored rows,
  // and with those gone it would let labels still in use be dropped.
  TX_TRY(check_workflow_labels(connection, id, labels));
  // On conflict only the name changes, so a workflow saved again keeps its place in the order; a
  // new one gets 100.
  auto upsert = TX_TRY(connection.prepare(
      "INSERT INTO label_workflows (id, name, sort_order) VALUES (?1, ?2, COALESCE((SELECT sort_order FROM "
      "label_workflows WHERE id = ?1), 100))\nON CONFLICT(id) DO UPDATE SET name = excluded.name"));
  upsert.bind(1, id).bind(2, name);
  TX_TRY(upsert.run());
  auto remove = TX_TRY(connection.prepare("DELETE FROM labels WHERE workflow_id = ?1"));
  remove.bind(1, id);
  TX_TRY(remove.run());
  auto insert = TX_TRY(connection.prepare(
      "INSERT INTO labels (id, workflow_id, name, color, description, sort_order, shortcut, next_label_id, "
      "terminal) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  for (const auto& label : labels) {
    // The label's own workflow id gives way to the workflow being saved.
    insert.bind(1, label.id).bind(2, id).bind(3, label.name).bind(4, label.color).bind(5, label.description);
    insert.bind(6, label.sort_order).bind(7, label.shortcut).bind(8, label.next_label_id);
    insert.bind(9, std::int64_t{label.terminal ? 1 : 0});
    TX_TRY(insert.run());
    // SQLite takes new bindings on a statement that has run only after a reset. Old bindings
    // survive the reset, so each pass binds all nine.
    insert.reset();
  }
  return transaction.commit();
}

}  // namespace tx::portable_metadata
