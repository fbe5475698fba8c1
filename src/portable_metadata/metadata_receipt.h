// The metadata receipt of a journaled copy, move or duplicate: once the file
// step has an outcome, the journaled requests of the same operation id are
// checked against the operation that ran, and the outcome, named in the
// journaled source paths, is recorded once in the operation's row. No
// metadata store is touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/app.h"
#include "portable_metadata/journal_records.h"
#include "records/file_operation_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kReceiptMismatch = "The receipt does not match the native operation.";
inline constexpr std::string_view kReceiptSourceMismatch = "The receipt source does not match the native operation.";
inline constexpr std::string_view kSourceNameUnavailable = "The operation source name is unavailable.";
inline constexpr std::string_view kReceiptDestinationMismatch =
    "The receipt destination does not match the native operation.";
inline constexpr std::string_view kCompletedOutsideSelection = "A completed item is outside the recorded selection.";
inline constexpr std::string_view kDifferentOutcomeRecorded =
    "A different file outcome was already recorded; recovery evidence was retained.";

// The file operation as it ran.
struct NativeFileOperation {
  std::vector<std::string> sources;  // in the command's order
  std::string destination;           // the folder written into
  std::optional<std::string> new_name;
  bool keep_source = false;  // copy and duplicate
};

Result<void> check_metadata_receipt(const std::filesystem::path& journal, std::string_view operation_id,
                                    const NativeFileOperation& operation,
                                    const records::FileOperationOutcome& outcome);

// Written once: the same text again succeeds without a write, another fails.
Result<void> record_native_file_outcome(const std::filesystem::path& journal, std::string_view operation_id,
                                        const FileOutcome& outcome);

// The journal of the application's configuration folder.
Result<void> apply_metadata_receipt(core::App& app, std::string_view operation_id,
                                    const NativeFileOperation& operation,
                                    const records::FileOperationOutcome& outcome);

}  // namespace tx::portable_metadata
