// Recovering a journaled copy or move whose labels and tags did not reach
// the destination: once the user has reviewed the items on disk, the saved
// assignments of one request are written into the destination store from
// the journal alone, after a chain of checks that change nothing when one
// fails. The journal row is only read, so a recovery can be repeated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/journal_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kReviewFirst = "Review the file and confirm metadata recovery first.";
inline constexpr std::string_view kSelectMetadata = "Select metadata to recover.";
inline constexpr std::string_view kInvalidRecoverySelection = "The selected recovery items are invalid.";
inline constexpr std::string_view kOutcomeDoesNotConfirm =
    "The recorded file outcome does not confirm every selected item; recovery evidence was retained.";
inline constexpr std::string_view kDestinationItemUnavailable =
    "The destination item is unavailable; recovery evidence was retained.";
inline constexpr std::string_view kRecoveryDestinationUnavailable = "Destination metadata database is unavailable.";
inline constexpr std::string_view kAssignmentOutsideSelection = "A saved assignment is outside its source selection.";
inline constexpr std::string_view kDestinationSubItemUnavailable =
    "A destination item is unavailable; recovery evidence was retained.";

inline constexpr std::string_view kSavedLabelMissing = "A saved label definition is missing.";
inline constexpr std::string_view kSavedLabelGone = "A saved label no longer exists; recovery evidence was retained.";
inline constexpr std::string_view kSavedLabelChanged =
    "A saved label changed; recovery evidence was retained for review.";
inline constexpr std::string_view kSavedWorkflowMissing = "A saved workflow is missing.";
inline constexpr std::string_view kSavedWorkflowGone =
    "A saved workflow no longer exists; recovery evidence was retained.";
inline constexpr std::string_view kSavedWorkflowChanged =
    "A saved workflow changed; recovery evidence was retained for review.";
inline constexpr std::string_view kSavedTagMissing = "A saved tag definition is missing.";
inline constexpr std::string_view kSavedTagGone = "A saved tag no longer exists; recovery evidence was retained.";
inline constexpr std::string_view kSavedTagChanged = "A saved tag changed; recovery evidence was retained for review.";

// Within one root the saved ids are written back unchanged, which is sound
// only while every definition the recovered items use still means what it
// meant when journaled. Reads only; the first difference refuses.
Result<void> check_saved_definitions_in_place(platform::SqliteConnection& store, const Snapshot& saved,
                                              const std::vector<Assignment>& selection, bool transfer_labels,
                                              bool transfer_tags);

struct RecoveryRequest {
  std::string operation_id;
  std::uint64_t index = 0;
  std::string destination_root_path;
  std::optional<std::string> destination_item_path;  // absent: the journaled destination
  std::optional<std::vector<std::string>> selected_paths;  // absent: every saved assignment
  bool reviewed = false;
  bool transfer_labels = false;
  bool transfer_tags = false;
};

// How many recovered items now wait for review at the destination.
Result<std::uint64_t> recover_journal_operation(const std::filesystem::path& journal, const RecoveryRequest& request);

}  // namespace tx::portable_metadata
