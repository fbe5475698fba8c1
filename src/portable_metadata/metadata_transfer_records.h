// The records that carry a metadata transfer between the interface, the file
// operation commands and the metadata journal. The journal also stores the
// request and the file outcome as JSON text and reads them back with the same
// rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "records/queue_records.h"

namespace tx::portable_metadata {

// One move or copy of a managed item whose labels and tags are to follow it.
struct JournalRequest {
  std::string root_path;
  std::string source_path;
  std::string destination_path;
  bool keep_source = false;  // a copy: the source stays where it is
  bool transfer_labels = false;
  bool transfer_tags = false;
  std::optional<records::LabelConflictPolicy> label_conflict_policy;
  std::optional<std::vector<records::ApprovedLabelConflict>> approved_conflicts;
  friend bool operator==(const JournalRequest&, const JournalRequest&) = default;
};

// A source and destination pair whose metadata is to be inspected.
struct TransferPathMapping {
  std::string source;
  std::string destination;
  friend bool operator==(const TransferPathMapping&, const TransferPathMapping&) = default;
};

// What the file step of a transfer achieved.
struct FileOutcome {
  std::vector<std::string> completed_sources;
  bool success = false;
  bool partial_success = false;
  bool user_cancelled = false;
  friend bool operator==(const FileOutcome&, const FileOutcome&) = default;
};

// One entry of an item's label-conflict history with the catalog it saved,
// carried as opaque text.
struct LabelHistory {
  std::string label_id;
  std::string chosen_label_id;
  std::string catalog_id;
  std::string catalog;
  std::string created_at;
  friend bool operator==(const LabelHistory&, const LabelHistory&) = default;
};

// One item's metadata as it travels from one item key to another.
struct Assignment {
  std::string path;  // the item key
  std::optional<std::string> label;
  std::optional<std::string> label_updated_at;  // absent without an item_metadata row
  std::vector<std::string> tags;
  std::vector<std::string> conflicts;
  std::vector<LabelHistory> history;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// One label clash a transfer would meet: the eight values of an approval
// and the two label names to show.
struct TransferLabelConflict {
  std::string source_root;       // as the caller passed it
  std::string destination_root;  // as the caller passed it
  std::string source;            // item key in the source store
  std::string destination;       // item key it would have in the destination store
  std::string incoming_label;
  std::string destination_label;
  std::string incoming_id;
  std::string incoming_updated_at;
  std::string destination_id;
  std::string destination_updated_at;
  friend bool operator==(const TransferLabelConflict&, const TransferLabelConflict&) = default;
};
using LabelConflictPreview = TransferLabelConflict;

// What a selection carries, and the clashes carrying it would meet.
struct TransferPreview {
  std::uint64_t tagged_items = 0;
  std::uint64_t labeled_items = 0;
  std::vector<std::string> workflow_names;  // ascending byte order
  std::vector<TransferLabelConflict> label_conflicts;
  std::uint64_t pending_conflicts = 0;
  std::uint64_t historical_items = 0;
  std::uint64_t pinned_items = 0;
  friend bool operator==(const TransferPreview&, const TransferPreview&) = default;
};
using MetadataTransferInspection = TransferPreview;

}  // namespace tx::portable_metadata

template <>
struct tx::json::RecordTraits<tx::portable_metadata::TransferLabelConflict> {
  using R = tx::portable_metadata::TransferLabelConflict;
  static constexpr std::string_view name = "TransferLabelConflict";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("sourceRoot", &R::source_root),
      required("destinationRoot", &R::destination_root),
      required("source", &R::source),
      required("destination", &R::destination),
      required("incomingLabel", &R::incoming_label),
      required("destinationLabel", &R::destination_label),
      required("incomingId", &R::incoming_id),
      required("incomingUpdatedAt", &R::incoming_updated_at),
      required("destinationId", &R::destination_id),
      required("destinationUpdatedAt", &R::destination_updated_at),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::TransferPreview> {
  using R = tx::portable_metadata::TransferPreview;
  static constexpr std::string_view name = "TransferPreview";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("taggedItems", &R::tagged_items),
      required("labeledItems", &R::labeled_items),
      required("workflowNames", &R::workflow_names),
      required("labelConflicts", &R::label_conflicts),
      required("pendingConflicts", &R::pending_conflicts),
      required("historicalItems", &R::historical_items),
      required("pinnedItems", &R::pinned_items),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::JournalRequest> {
  using R = tx::portable_metadata::JournalRequest;
  static constexpr std::string_view name = "JournalRequest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      // The two paths that reach stat and SQLite refuse a NUL at the edge: a
      // root cut there could open a user's file as a store.
      required<PathCodec>("rootPath", &R::root_path),
      required<PathCodec>("sourcePath", &R::source_path),
      required("destinationPath", &R::destination_path),
      required("keepSource", &R::keep_source),
      required("transferLabels", &R::transfer_labels),
      required("transferTags", &R::transfer_tags),
      defaulted("labelConflictPolicy", &R::label_conflict_policy),
      defaulted("approvedConflicts", &R::approved_conflicts),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::TransferPathMapping> {
  using R = tx::portable_metadata::TransferPathMapping;
  static constexpr std::string_view name = "TransferPathMapping";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("source", &R::source),
      required("destination", &R::destination),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::FileOutcome> {
  using R = tx::portable_metadata::FileOutcome;
  static constexpr std::string_view name = "FileOutcome";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("completedSources", &R::completed_sources),
      required("success", &R::success),
      required("partialSuccess", &R::partial_success),
      required("userCancelled", &R::user_cancelled),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::LabelHistory> {
  using R = tx::portable_metadata::LabelHistory;
  static constexpr std::string_view name = "LabelHistory";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("label_id", &R::label_id),
      required("chosen_label_id", &R::chosen_label_id),
      required("catalog_id", &R::catalog_id),
      required("catalog", &R::catalog),
      required("created_at", &R::created_at),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::Assignment> {
  using R = tx::portable_metadata::Assignment;
  static constexpr std::string_view name = "Assignment";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      defaulted("label", &R::label),
      defaulted("label_updated_at", &R::label_updated_at),
      required("tags", &R::tags),
      required("conflicts", &R::conflicts),
      defaulted("history", &R::history),
  };
};
