// The label workflows and labels of a managed root: reading the catalog and
// saving one workflow with all its labels at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kDefaultWorkflowId = "default";
inline constexpr std::string_view kDefaultWorkflowName = "General";
inline constexpr std::string_view kMissingTransition =
    "A workflow transition points to a missing label. Update the transition before removing it.";
inline constexpr std::string_view kLabelStillAssigned =
    "A label is still assigned to items. Reassign those items before removing it.";

// Every workflow, by sort order and name.
Result<std::vector<LabelWorkflow>> read_label_workflows(platform::SqliteConnection& connection);
// The labels of one workflow by sort order and name; none for an unknown id.
Result<std::vector<LabelDefinition>> read_workflow_labels(platform::SqliteConnection& connection,
                                                          std::string_view workflow_id);
// Every label of the store, by workflow, sort order and name.
Result<std::vector<LabelDefinition>> list_labels(platform::SqliteConnection& connection);

// Refuses a submission whose transitions leave it, or that drops a label of
// the workflow an item carries or a pending conflict names.
Result<void> check_workflow_labels(platform::SqliteConnection& connection, std::string_view workflow_id,
                                   const std::vector<LabelDefinition>& labels);

// The bodies of the commands; absent ids and names are "default" and "General".
Result<std::vector<LabelWorkflow>> list_root_label_workflows(std::string_view root);
Result<std::vector<LabelDefinition>> list_root_workflow_labels(std::string_view root,
                                                               const std::optional<std::string>& workflow_id);
Result<void> replace_label_workflow(std::string_view root, const std::optional<std::string>& workflow_id,
                                    const std::optional<std::string>& workflow_name,
                                    const std::vector<LabelDefinition>& labels);

}  // namespace tx::portable_metadata
