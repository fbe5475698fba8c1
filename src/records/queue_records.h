// A file operation as the interface hands it to the operation queue, with its
// metadata handling. The queue, the copy engine and the metadata journal all
// read these, so they live with the shared records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/conversions.h"
#include "json/json.h"

namespace tx::records {

// The texts in EnumTraits below are paired with these enumerators by position alone, so a kind
// added, removed or moved here needs the same change there.
enum class QueuedFileOperationKind : std::uint8_t { Copy, Move, Delete, Pack, Unpack };

// Not interchangeable by number with LocalCopyConflictPolicy: Merge is 0 here but 1 there, because
// Prompt comes first, so convert by name and not by cast.
enum class QueuedCopyConflictPolicy : std::uint8_t { Merge, ReplaceAll };

// Review is a stated choice; a policy that was not given is an empty optional in
// QueuedMetadataPolicy, not Review.
enum class LabelConflictPolicy : std::uint8_t { Review, KeepDestination, UseIncoming };

// Only read: the conflict policy argument of the local copy commands.
enum class LocalCopyConflictPolicy : std::uint8_t { Prompt, Merge, ReplaceAll };

// One label conflict that the user settled before the transfer.
struct ApprovedLabelConflict {
  std::string source_root;
  std::string destination_root;
  std::string source;
  std::string destination;
  std::string incoming_id;
  // Kept as text and compared as text: the same instant written with "Z" and with "+00:00" makes
  // two unequal conflicts.
  std::string incoming_updated_at;
  std::string destination_id;
  std::string destination_updated_at;
  friend bool operator==(const ApprovedLabelConflict&, const ApprovedLabelConflict&) = default;
};

struct QueuedMetadataPolicy {
  bool transfer_labels = false;
  bool transfer_tags = false;
  // No value differs from Review, and the comparison below tells the two apart.
  std::optional<LabelConflictPolicy> label_conflict_policy;
  // Absent differs from an empty list: none were given at all.
  std::optional<std::vector<ApprovedLabelConflict>> approved_conflicts;
  // An absent conflict list is unequal to an empty one, and two lists with the same conflicts in
  // another order are unequal too.
  friend bool operator==(const QueuedMetadataPolicy&, const QueuedMetadataPolicy&) = default;
};

// Holds the request as given. Nothing here ties the fields to the kind, so a Copy without a
// destination or with no sources can be represented, and code that uses a field must check it
// first.
struct QueuedFileOperation {
  QueuedFileOperationKind kind = QueuedFileOperationKind::Copy;
  // The order counts in the comparison below.
  std::vector<std::string> sources;
  std::optional<std::string> destination;
  std::string profile_id;
  bool permanent_delete = false;
  bool skip_existing = false;
  // Empty when no policy was given; reading it as Merge, the enumerator with value 0, would lose
  // that difference.
  std::optional<QueuedCopyConflictPolicy> conflict_policy;
  std::optional<std::string> copy_as_name;
  std::optional<QueuedMetadataPolicy> metadata_policy;
  // Kept and handed back unchanged; null reads as absent.
  std::optional<json::Value> metadata_context;
  // Compares the metadata context as well, so two operations that differ only in that value are
  // unequal.
  friend bool operator==(const QueuedFileOperation&, const QueuedFileOperation&) = default;
};

// Gives the kind's text from the names table below as a JSON value, for example "move" for Move.
inline json::Value queued_file_operation_kind_to_json(QueuedFileOperationKind kind) {
  return json::to_json_value(kind);
}

}  // namespace tx::records

template <>
struct tx::json::EnumTraits<tx::records::QueuedFileOperationKind> {
  // Indexed by enumerator value: Delete is 2 and the third text is "delete". Swapping two texts
  // would still compile but would turn one operation into another.
  static constexpr std::array names{std::string_view{"copy"}, std::string_view{"move"},
                                    std::string_view{"delete"}, std::string_view{"pack"},
                                    std::string_view{"unpack"}};
};

template <>
struct tx::json::EnumTraits<tx::records::QueuedCopyConflictPolicy> {
  static constexpr std::array names{std::string_view{"merge"}, std::string_view{"replace_all"}};
};

template <>
struct tx::json::EnumTraits<tx::records::LabelConflictPolicy> {
  static constexpr std::array names{std::string_view{"review"},
                                    std::string_view{"keep_destination"},
                                    std::string_view{"use_incoming"}};
};

template <>
struct tx::json::EnumTraits<tx::records::LocalCopyConflictPolicy> {
  // One place further on than in the queued policy's table: "replace_all" is at index 2 here and
  // at index 1 there.
  static constexpr std::array names{std::string_view{"prompt"}, std::string_view{"merge"},
                                    std::string_view{"replace_all"}};
};

template <>
struct tx::json::RecordTraits<tx::records::ApprovedLabelConflict> {
  using R = tx::records::ApprovedLabelConflict;
  static constexpr std::string_view name = "ApprovedLabelConflict";
  static constexpr bool strict = true;
  // The key texts are the JSON form and are separate from the member names: a member can be
  // renamed freely, while changing a text changes what is read and written.
  static constexpr auto fields = std::tuple{
      required("sourceRoot", &R::source_root),
      required("destinationRoot", &R::destination_root),
      required("source", &R::source),
      required("destination", &R::destination),
      required("incomingId", &R::incoming_id),
      required("incomingUpdatedAt", &R::incoming_updated_at),
      required("destinationId", &R::destination_id),
      required("destinationUpdatedAt", &R::destination_updated_at),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::QueuedMetadataPolicy> {
  using R = tx::records::QueuedMetadataPolicy;
  static constexpr std::string_view name = "QueuedMetadataPolicy";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("transferLabels", &R::transfer_labels),
      required("transferTags", &R::transfer_tags),
      defaulted("labelConflictPolicy", &R::label_conflict_policy),
      defaulted("approvedConflicts", &R::approved_conflicts),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::QueuedFileOperation> {
  using R = tx::records::QueuedFileOperation;
  static constexpr std::string_view name = "QueuedFileOperation";
  static constexpr bool strict = true;
  // The order also sets the positions that find_field_position returns for this record: "kind" is
  // 0 and "metadataContext" is 9.
  static constexpr auto fields = std::tuple{
      required("kind", &R::kind),
      required("sources", &R::sources),
      optional("destination", &R::destination),
      required("profileId", &R::profile_id),
      required("permanentDelete", &R::permanent_delete),
      required("skipExisting", &R::skip_existing),
      optional("conflictPolicy", &R::conflict_policy),
      optional("copyAsName", &R::copy_as_name),
      defaulted("metadataPolicy", &R::metadata_policy),
      defaulted("metadataContext", &R::metadata_context),
  };
};
