// Writing carried item rows at their new keys and deciding label clashes
// there: a clash is settled by the policy only when the user approved that
// very clash beforehand and neither side waits for review; every other one
// keeps the destination's label and is recorded for review.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_transfer_records.h"
#include "portable_metadata/transfer_reads.h"
#include "records/queue_records.h"

namespace tx::portable_metadata {

inline constexpr std::string_view kInvalidMetadataPrefix = "Invalid metadata prefix";
inline constexpr std::string_view kCatalogIntegrity = "A saved label catalog failed its integrity check.";
inline constexpr std::string_view kCatalogConflict = "A saved label catalog conflicts with existing data.";
inline constexpr std::string_view kHistoryConflict = "A saved label history conflicts with existing data.";
inline constexpr std::string_view kCatalogIdentityConflict =
    "A saved catalog identity conflicts; metadata was retained for review.";

// The key a carried item gets: below a non-empty source prefix the rest of
// the key follows the destination prefix; the carried root's items go below
// the destination prefix with a "/" between.
Result<std::string> transferred_item_key(std::string_view key, std::string_view source_prefix,
                                         std::string_view destination_prefix);

// [[every workflow], [every label]] of the store, compactly, and its id, the
// SHA-256 of that text in lower-case hex.
struct SavedCatalog {
  std::string id;
  std::string content;
};
Result<SavedCatalog> build_saved_catalog(platform::SqliteConnection& store);

struct AssignmentTransfer {
  std::string_view source_prefix;
  std::string_view destination_prefix;
  const IdMap* label_ids;  // empty within one root
  const IdMap* tag_ids;
  bool transfer_labels = true;
  bool transfer_tags = true;
  records::LabelConflictPolicy policy = records::LabelConflictPolicy::Review;
  const std::vector<records::ApprovedLabelConflict>* approvals;  // already narrowed to the two roots
};

// Writes into the destination inside the caller's transaction; answers how
// many carried items now have label conflicts waiting for review.
Result<std::uint64_t> transfer_assignments(platform::SqliteConnection& destination,
                                           const std::vector<Assignment>& assignments,
                                           const AssignmentTransfer& transfer);

// Deletes, at the source keys, only the kinds that travelled; saved catalogs stay.
Result<void> delete_source_assignments(platform::SqliteConnection& source, const std::vector<Assignment>& assignments,
                                       bool transfer_labels, bool transfer_tags);

// The approvals whose two roots are the transfer's, by their keys, in order.
std::vector<records::ApprovedLabelConflict> approved_conflicts_for_roots(
    const std::vector<records::ApprovedLabelConflict>& approvals, std::string_view source_root,
    std::string_view destination_root);

// The assignments whose key equals one of the texts byte for byte, in
// assignment order.
std::vector<Assignment> select_assignments_by_path(const std::vector<Assignment>& assignments,
                                                   const std::vector<std::string>& paths);

}  // namespace tx::portable_metadata
