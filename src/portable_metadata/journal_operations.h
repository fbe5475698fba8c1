// The journal steps around a journaled copy or move: capturing the requests
// before the file step, comparing the interface's outcome with the recorded
// one, and listing every journaled operation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/journal_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kInvalidOperationReceipt = "Invalid metadata operation receipt.";
inline constexpr std::string_view kInvalidOperationDestination = "Invalid metadata operation destination.";
inline constexpr std::string_view kSourceStoreUnavailable = "Source metadata database is unavailable.";
inline constexpr std::string_view kOutcomeNotRecorded =
    "The native file outcome has not been recorded; recovery evidence was retained.";
inline constexpr std::string_view kOutcomeDiffers =
    "The file outcome differs from the native result; recovery evidence was retained.";

// Whether the root's store path names an existing regular file (links
// followed); no store is ever created for a root that has none.
bool metadata_store_file_exists(std::string_view root);

// One request's capture, all reads inside one "BEGIN IMMEDIATE" on the
// source store so that they describe one state of it.
Result<Snapshot> capture_request_snapshot(const JournalRequest& request);

// Captures every request, then inserts the operation's row in one
// "BEGIN IMMEDIATE"; any failure journals nothing.
Result<void> prepare_journal_operation(const std::filesystem::path& journal, std::string_view operation_id,
                                       const std::vector<JournalRequest>& requests);

// Equal to the recorded outcome, the completed lists as sorted sets of exact
// texts; writes nothing.
Result<void> confirm_file_outcome(const std::filesystem::path& journal, std::string_view operation_id,
                                  const FileOutcome& outcome);

// Empty, without creating anything, when there is no journal file.
Result<std::vector<MetadataRecoveryEntry>> list_journal_operations(const std::filesystem::path& journal);

}  // namespace tx::portable_metadata
