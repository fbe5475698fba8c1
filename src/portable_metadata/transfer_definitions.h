// Carrying label and tag definitions into another managed root: the
// workflows, labels and tags that carried items use are inserted into the
// destination store under import ids derived from their content and their
// source root, so the same unchanged definitions carried again find their
// earlier copies and a changed one gets a copy of its own beside them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_records.h"
#include "portable_metadata/metadata_transfer_records.h"
#include "portable_metadata/transfer_reads.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kImportPrefixStart = "tx-import-";
inline constexpr std::string_view kSourceLabelMissing =
    "A source assignment references a missing label; metadata was retained for review.";
inline constexpr std::string_view kSourceTagMissing =
    "A source assignment references a missing tag; metadata was retained for review.";
inline constexpr std::string_view kSourceWorkflowMissing =
    "A source label references a missing workflow; metadata was retained for review.";
inline constexpr std::string_view kNextLabelMissing =
    "A source workflow references a missing next label; metadata was retained for review.";
inline constexpr std::string_view kImportedWorkflowChanged =
    "An imported workflow was changed; metadata was retained for review.";
inline constexpr std::string_view kImportedLabelChanged =
    "An imported label was changed; metadata was retained for review.";
inline constexpr std::string_view kImportedTagChanged = "An imported tag was changed; metadata was retained for review.";

// "tx-import-", the SHA-256 of the identity text in lower-case hex, "-".
std::string import_prefix(std::string_view identity_text);
// [root key, workflow, [every label of the workflow by id in byte order]].
std::string workflow_identity_text(std::string_view root_key, const LabelWorkflow& workflow,
                                   const std::vector<LabelDefinition>& source_labels);
// [root key, tag].
std::string tag_identity_text(std::string_view root_key, const TagDefinition& tag);

// The prefix recorded for the workflow followed by its id; only asked for
// ids the table holds.
std::string imported_definition_id(const IdMap& workflow_prefixes, std::string_view workflow_id);
Result<std::string> imported_next_label_id(const IdMap& label_ids, std::string_view next_label_id);

struct TransferIdMaps {
  IdMap labels;
  IdMap tags;
};

// Reads the source store and inserts into the destination store inside the
// caller's "BEGIN IMMEDIATE" on it; commits and rolls back nothing itself.
// Only the source root's key takes part in the import ids.
Result<TransferIdMaps> import_transfer_definitions(platform::SqliteConnection& source,
                                                   platform::SqliteConnection& destination,
                                                   std::string_view source_root,
                                                   const std::vector<Assignment>& assignments, bool transfer_labels,
                                                   bool transfer_tags);

}  // namespace tx::portable_metadata
