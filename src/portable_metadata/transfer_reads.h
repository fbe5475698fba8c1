// The read side of a metadata transfer: what one item key carries (label,
// tags, pending conflicts, conflict history), which keys a subtree holds,
// whether an older store has the optional tables, and the identifier work a
// catalog import needs. Everything here reads a connection the caller owns
// and never opens, commits or closes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_records.h"
#include "portable_metadata/metadata_transfer_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kSavedCatalogMissing = "A saved label catalog is missing.";
inline constexpr std::string_view kConflictMissingLabel = "Conflict references missing label: {}";

// K itself and every key below it by whole components; the empty key holds
// every key.
bool is_in_subtree(std::string_view subtree_key, std::string_view key);

// The item's metadata, or none when the key lies outside a non-empty
// subtree key (nothing is read then). The four reads go through the
// connection's statement cache, since a collection runs them per key.
Result<std::optional<Assignment>> read_item_assignment(platform::SqliteConnection& connection,
                                                       std::string_view subtree_key, std::string_view item_key);

// The distinct keys of the subtree that have a label, tag, conflict or
// history row, in the store's order.
Result<std::vector<std::string>> subtree_item_keys(platform::SqliteConnection& connection,
                                                   std::string_view subtree_key);
// One assignment per such key; the first failure ends it.
Result<std::vector<Assignment>> collect_subtree_assignments(platform::SqliteConnection& connection,
                                                            std::string_view subtree_key);

// The tables a store written by an older version may lack.
enum class OptionalMetadataTable { LabelConflicts, LabelConflictHistory, StackItems };
Result<bool> metadata_table_exists(platform::SqliteConnection& connection, OptionalMetadataTable table);

using IdSet = std::unordered_set<std::string>;
using IdMap = std::unordered_map<std::string, std::string>;

// The workflow of a label; "default" when it names none.
std::string_view workflow_of_label(const LabelDefinition& label);
// The workflows the labels of `label_ids` belong to; empty unless enabled.
IdSet workflow_ids_of_labels(const std::vector<LabelDefinition>& catalog, const IdSet& label_ids, bool enabled);
// The workflow's labels in catalog order.
std::vector<LabelDefinition> labels_of_workflow(const std::vector<LabelDefinition>& catalog,
                                                std::string_view workflow_id);
// Old id to new id for every label of a re-identified workflow: the
// workflow's import prefix followed by the old id.
IdMap imported_label_ids(const std::vector<LabelDefinition>& catalog, const IdSet& reidentified_workflows,
                         const IdMap& workflow_prefixes);

struct TransferKeyPair {
  std::string source;       // key under the source root
  std::string destination;  // key under the destination root
  friend bool operator==(const TransferKeyPair&, const TransferKeyPair&) = default;
};
// One pair per mapping, in order; a side outside its root ends the list with
// kOutsideManagedRoot.
Result<std::vector<TransferKeyPair>> map_transfer_path_keys(const std::vector<TransferPathMapping>& mappings,
                                                            std::string_view source_root,
                                                            std::string_view destination_root);

// The catalog label of each id, in order; an id the catalog lacks fails with
// kConflictMissingLabel naming it.
Result<std::vector<LabelDefinition>> conflict_label_definitions(const std::vector<std::string>& label_ids,
                                                                const std::vector<LabelDefinition>& catalog);

}  // namespace tx::portable_metadata
