// The records of the metadata journal: the capture of one journaled request
// (`Snapshot`) with the version of each captured item (`PathVersion`), the
// entries of the recovery list and the stored texts of snapshots and file
// outcomes.
//
// Stored texts are compared as text (a recorded file outcome) and kept for
// good, so the writers emit every key in declaration order, compactly, and a
// text read back and written again gives the same bytes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "portable_metadata/metadata_records.h"
#include "portable_metadata/metadata_transfer_records.h"

namespace tx::portable_metadata {

// [label id or null, updated_at] of an item_metadata row.
using LabelVersion = std::pair<std::optional<std::string>, std::string>;
// [id, time stamp] of an item_tags or label_conflicts row.
using TextPair = std::pair<std::string, std::string>;
// [label id, chosen label id, saved catalog id, created_at] of a history row.
using HistoryVersion = std::array<std::string, 4>;

// The rows of one item at the moment of a capture, with every time stamp, so
// that a later change at the source can be told.
struct PathVersion {
  std::string path;                   // the item key
  std::optional<LabelVersion> label;  // none without an item_metadata row
  std::vector<TextPair> tags;         // by tag id
  std::vector<TextPair> conflicts;    // by label id
  std::vector<HistoryVersion> history;  // by label id, then created_at
  friend bool operator==(const PathVersion&, const PathVersion&) = default;
};

// One request's capture: the request, the metadata of every item under its
// source, the source root's complete catalogs and one version per assignment.
struct Snapshot {
  JournalRequest request;
  std::vector<Assignment> assignments;
  std::vector<LabelWorkflow> workflows;
  std::vector<LabelDefinition> labels;
  std::vector<TagDefinition> tags;
  std::vector<PathVersion> versions;  // a text without them reads as none
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct RootBackup {
  std::string root_path;    // the root's key
  std::string backup_path;  // the finished backup file
  friend bool operator==(const RootBackup&, const RootBackup&) = default;
};

// One journaled operation as `list_metadata_recovery` shows it.
struct MetadataRecoveryEntry {
  std::string id;
  std::string created_at;
  std::vector<JournalRequest> requests;
  std::vector<std::vector<std::string>> assignment_paths;  // per request, the keys of its assignments
  std::optional<FileOutcome> file_outcome;
  std::vector<RootBackup> root_backups;  // by root key
};

// A fixed four-element array of texts ("a tuple of size 4").
struct HistoryVersionCodec {
  static void read(json::Reader& reader, HistoryVersion& out);
  static void write(json::Writer& writer, const HistoryVersion& value);
};

// The stored snapshot text; writing cannot fail.
std::string serialize_snapshot_list(const std::vector<Snapshot>& snapshots);
// The whole text or the reader's message with its position; no partial list.
Result<std::vector<Snapshot>> parse_snapshot_list(std::string_view text);

// The stored file-outcome text and its reader (message with position).
std::string write_file_outcome(const FileOutcome& outcome);
Result<FileOutcome> read_file_outcome(std::string_view text);

}  // namespace tx::portable_metadata

template <>
struct tx::json::RecordTraits<tx::portable_metadata::PathVersion> {
  using R = tx::portable_metadata::PathVersion;
  static constexpr std::string_view name = "PathVersion";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      defaulted("label", &R::label),
      required("tags", &R::tags),
      required("conflicts", &R::conflicts),
      defaulted<VectorCodec<tx::portable_metadata::HistoryVersionCodec>>("history", &R::history),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::Snapshot> {
  using R = tx::portable_metadata::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("request", &R::request),
      required("assignments", &R::assignments),
      required("workflows", &R::workflows),
      required("labels", &R::labels),
      required("tags", &R::tags),
      defaulted("versions", &R::versions),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::RootBackup> {
  using R = tx::portable_metadata::RootBackup;
  static constexpr std::string_view name = "RootBackup";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("rootPath", &R::root_path),
      required("backupPath", &R::backup_path),
  };
};

template <>
struct tx::json::RecordTraits<tx::portable_metadata::MetadataRecoveryEntry> {
  using R = tx::portable_metadata::MetadataRecoveryEntry;
  static constexpr std::string_view name = "MetadataRecoveryEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("createdAt", &R::created_at),
      required("requests", &R::requests),
      required("assignmentPaths", &R::assignment_paths),
      optional("fileOutcome", &R::file_outcome),
      required("rootBackups", &R::root_backups),
  };
};
