/*
 * Turns the rows of the per-item tables into Assignment values and answers the lookups a catalog
 * import makes. collect_subtree_assignments first lists the keys through subtree_item_keys, then
 * reads each one with read_item_assignment; a failed statement leaves through TX_TRY at once. The
 * label and workflow helpers touch no database and work on the catalog they are given. The queries
 * name the conflict tables outright, so a store that may lack them has to be probed with
 * metadata_table_exists first.
 */
#include "portable_metadata/transfer_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

// "0" is the byte after "/", so [K + "/", K + "0") holds exactly the keys
// that continue K by a component.
constexpr std::string_view kSubtreeKeys =
    "SELECT rel_path FROM item_metadata WHERE rel_path=?1 OR (rel_path>=?2 AND rel_path<?3) "
    "UNION SELECT rel_path FROM item_tags WHERE rel_path=?1 OR (rel_path>=?2 AND rel_path<?3) "
    "UNION SELECT rel_path FROM label_conflicts WHERE rel_path=?1 OR (rel_path>=?2 AND rel_path<?3) "
    "UNION SELECT rel_path FROM label_conflict_history WHERE rel_path=?1 OR (rel_path>=?2 AND rel_path<?3)";
// UNION drops duplicates, so an item with both a label and tags is listed once and yields one
// assignment.
constexpr std::string_view kAllKeys =
    "SELECT rel_path FROM item_metadata UNION SELECT rel_path FROM item_tags "
    "UNION SELECT rel_path FROM label_conflicts UNION SELECT rel_path FROM label_conflict_history";

// A cached statement is put back reset on every path, so one that failed
// midway holds no read snapshot open while the caller goes on.
struct TransferReadReset {
  // Borrowed: the destructor resets the statement but does not destroy it.
  platform::SqliteStatement* statement;
  ~TransferReadReset() { statement->reset(); }
};

// Runs the statement to its end, so parameters must be bound before the call. No rows give an
// empty vector; an error drops what was gathered.
Result<std::vector<std::string>> transfer_text_rows(platform::SqliteStatement& statement) {
  std::vector<std::string> values;
  while (TX_TRY(statement.step())) values.push_back(TX_TRY(statement.text(0)));
  return values;
}

}  // namespace

bool is_in_subtree(std::string_view subtree_key, std::string_view key) {
  if (subtree_key.empty() || key == subtree_key) return true;
  // For the subtree "a/b", "a/b/c" passes but "a/bc" fails, since its byte at index 3 is 'c'. The
  // size test comes first to keep that index inside the key.
  return key.size() > subtree_key.size() && key.starts_with(subtree_key) && key[subtree_key.size()] == '/';
}

Result<std::optional<Assignment>> read_item_assignment(platform::SqliteConnection& connection,
                                                       std::string_view subtree_key, std::string_view item_key) {
  if (!is_in_subtree(subtree_key, item_key)) return std::optional<Assignment>();
  // From here on even a key without rows gives an Assignment, holding just its path; none is
  // returned only for a key outside the subtree.
  Assignment assignment{.path = std::string(item_key)};
  {
    auto* label = TX_TRY(connection.cached("SELECT label_id,updated_at FROM item_metadata WHERE rel_path=?1"));
    // Declared once cached() has succeeded, so there is a statement to reset; the end of the block
    // resets it before the next query starts.
    const TransferReadReset done{label};
    label->bind(1, item_key);
    if (TX_TRY(label->step())) {
      // A row may exist with a NULL label_id: the label then stays without a value while its
      // update time is still read.
      assignment.label = TX_TRY(label->optional_text(0));
      assignment.label_updated_at = TX_TRY(label->text(1));
    }
  }
  {
    auto* tags = TX_TRY(connection.cached("SELECT tag_id FROM item_tags WHERE rel_path=?1"));
    const TransferReadReset done{tags};
    tags->bind(1, item_key);
    assignment.tags = TX_TRY(transfer_text_rows(*tags));
  }
  {
    auto* conflicts = TX_TRY(connection.cached("SELECT label_id FROM label_conflicts WHERE rel_path=?1"));
    const TransferReadReset done{conflicts};
    conflicts->bind(1, item_key);
    assignment.conflicts = TX_TRY(transfer_text_rows(*conflicts));
  }
  // The LEFT JOIN keeps a history row whose catalog is gone, with NULL in column 3. An inner join
  // would drop that row silently and the history would look complete.
  auto* history = TX_TRY(connection.cached(
      "SELECT h.label_id,h.chosen_label_id,h.saved_catalog,c.content,h.created_at FROM label_conflict_history h "
      "LEFT JOIN label_conflict_catalogs c ON c.id=h.saved_catalog WHERE h.rel_path=?1"));
  const TransferReadReset done{history};
  history->bind(1, item_key);
  while (TX_TRY(history->step())) {
    LabelHistory entry;
    entry.label_id = TX_TRY(history->text(0));
    entry.chosen_label_id = TX_TRY(history->text(1));
    entry.catalog_id = TX_TRY(history->text(2));
    auto catalog = TX_TRY(history->optional_text(3));
    // One missing catalog fails the whole item, and through collect_subtree_assignments the whole
    // collection, rather than passing on a shortened history.
    if (!catalog) {
      return fail_text(ErrorKind::NotFound, std::string(kSavedCatalogMissing));
    }
    entry.catalog = std::move(*catalog);
    entry.created_at = TX_TRY(history->text(4));
    assignment.history.push_back(std::move(entry));
  }
  return std::optional<Assignment>(std::move(assignment));
}

Result<std::vector<std::string>> subtree_item_keys(platform::SqliteConnection& connection,
                                                   std::string_view subtree_key) {
  // The empty key needs its own query: the range below would become "/" to "0" and miss a key such
  // as "a".
  if (subtree_key.empty()) {
    auto all = TX_TRY(connection.prepare(kAllKeys));
    return transfer_text_rows(all);
  }
  auto keys = TX_TRY(connection.prepare(kSubtreeKeys));
  const std::string key(subtree_key);
  // For "docs" the bounds are "docs/" and "docs0": "docs/a" falls inside, "docs-old" and "docs1"
  // outside, and "docs" itself matches ?1. The numbered parameters let three bindings serve all
  // four SELECTs.
  keys.bind(1, key).bind(2, key + "/").bind(3, key + "0");
  return transfer_text_rows(keys);
}

Result<std::vector<Assignment>> collect_subtree_assignments(platform::SqliteConnection& connection,
                                                            std::string_view subtree_key) {
  std::vector<Assignment> assignments;
  // The key list is read in full before the first item, so the key query is not being stepped
  // while the per-item statements run.
  for (const auto& key : TX_TRY(subtree_item_keys(connection, subtree_key))) {
    if (auto assignment = TX_TRY(read_item_assignment(connection, subtree_key, key))) {
      assignments.push_back(std::move(*assignment));
    }
  }
  return assignments;
}

Result<bool> metadata_table_exists(platform::SqliteConnection& connection, OptionalMetadataTable table) {
  std::string_view sql;
  switch (table) {
    case OptionalMetadataTable::LabelConflicts:
      sql = "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='label_conflicts')";
      break;
    case OptionalMetadataTable::LabelConflictHistory:
      sql = "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='label_conflict_history')";
      break;
    case OptionalMetadataTable::StackItems:
      sql = "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='stack_items')";
      break;
  }
  auto probe = TX_TRY(connection.prepare(sql));
  // SELECT EXISTS yields one row, 0 or 1, whether or not the table is there, so the step's own
  // result needs no test.
  TX_TRY(probe.step());
  return TX_TRY(probe.integer(0)) != 0;
}

std::string_view workflow_of_label(const LabelDefinition& label) {
  // The view points into the label when it names a workflow, so it must not outlive that label.
  return label.workflow_id ? std::string_view(*label.workflow_id) : kDefaultWorkflowId;
}

IdSet workflow_ids_of_labels(const std::vector<LabelDefinition>& catalog, const IdSet& label_ids, bool enabled) {
  IdSet workflows;
  if (!enabled || label_ids.empty()) return workflows;
  for (const auto& label : catalog) {
    // Ids the catalog lacks are passed over without an error, and two labels of one workflow add
    // it once.
    if (label_ids.contains(label.id)) workflows.emplace(workflow_of_label(label));
  }
  return workflows;
}

std::vector<LabelDefinition> labels_of_workflow(const std::vector<LabelDefinition>& catalog,
                                                std::string_view workflow_id) {
  std::vector<LabelDefinition> labels;
  for (const auto& label : catalog) {
    // Asking for kDefaultWorkflowId also gathers the labels that name no workflow.
    if (workflow_of_label(label) == workflow_id) labels.push_back(label);
  }
  return labels;
}

IdMap imported_label_ids(const std::vector<LabelDefinition>& catalog, const IdSet& reidentified_workflows,
                         const IdMap& workflow_prefixes) {
  IdMap ids;
  for (const auto& label : catalog) {
    // The sets and maps are keyed by std::string without transparent lookup, so the view has to be
    // copied first.
    const std::string workflow(workflow_of_label(label));
    if (!reidentified_workflows.contains(workflow)) continue;
    const auto prefix = workflow_prefixes.find(workflow);
    if (prefix == workflow_prefixes.end()) continue;  // the import names a prefix for each
    // With the prefix "p-", label "red" maps to "p-red". If the catalog repeats an id, emplace
    // keeps the first entry.
    ids.emplace(label.id, prefix->second + label.id);
  }
  return ids;
}

Result<std::vector<TransferKeyPair>> map_transfer_path_keys(const std::vector<TransferPathMapping>& mappings,
                                                            std::string_view source_root,
                                                            std::string_view destination_root) {
  std::vector<TransferKeyPair> pairs;
  pairs.reserve(mappings.size());
  for (const auto& mapping : mappings) {
    auto source = TX_TRY(relative_item_key(source_root, mapping.source));
    auto destination = TX_TRY(relative_item_key(destination_root, mapping.destination));
    pairs.push_back({std::move(source), std::move(destination)});
  }
  return pairs;
}

Result<std::vector<LabelDefinition>> conflict_label_definitions(const std::vector<std::string>& label_ids,
                                                                const std::vector<LabelDefinition>& catalog) {
  std::vector<LabelDefinition> labels;
  labels.reserve(label_ids.size());
  for (const auto& id : label_ids) {
    // The first match wins, and an id given twice yields its label twice, so the result lines up
    // with label_ids by index.
    const auto found = std::find_if(catalog.begin(), catalog.end(), [&](const auto& label) { return label.id == id; });
    if (found == catalog.end()) {
      // fmt::runtime puts off the format check until this runs, so the text must keep to the
      // single argument passed here.
      return fail_text(ErrorKind::NotFound, fmt::format(fmt::runtime(kConflictMissingLabel), id));
    }
    labels.push_back(*found);
  }
  return labels;
}

}  // namespace tx::portable_metadata
