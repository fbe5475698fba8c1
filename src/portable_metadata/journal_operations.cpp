/*
 * Captures source metadata into a journal row, checks a reported file outcome against the stored
 * one and lists the journal. Preparing reads all source stores before it opens the journal, so a
 * failed capture leaves the journal untouched. The row starts without an outcome, and confirming
 * fails until one has been stored. Confirming and listing first check that the journal file
 * exists, because opening it would create one.
 */
#include "portable_metadata/journal_operations.h"

#include <sys/stat.h>

#include <algorithm>

#include "portable_metadata/journal_database.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/tags.h"
#include "portable_metadata/transfer_reads.h"

namespace tx::portable_metadata {

namespace {

// Counted in bytes, not characters; an id of exactly 256 bytes passes.
constexpr std::size_t kMaxOperationIdBytes = 256;

bool valid_operation_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxOperationIdBytes && id.find('\0') == std::string_view::npos;
}

// Works on its own copy, so the caller's list keeps its order and repeats: b, a, b gives a, b.
std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace

bool metadata_store_file_exists(std::string_view root) {
  struct ::stat info {};
  return ::stat(metadata_store_path(root).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<Snapshot> capture_request_snapshot(const JournalRequest& request) {
  // Also checks the source path against its root before the store is touched; a failure here ends
  // the capture.
  const auto source_key = TX_TRY(managed_relative_key(request.root_path, request.source_path));
  if (!metadata_store_file_exists(request.root_path)) {
    return fail_text(ErrorKind::NotFound, std::string(kSourceStoreUnavailable));
  }
  auto store = TX_TRY(open_metadata_store(request.root_path));
  // Nothing is written, but the immediate lock keeps other writers out until the last catalog is
  // read.
  auto reading = TX_TRY(platform::SqliteTransaction::begin(store, "BEGIN IMMEDIATE"));
  Snapshot snapshot{.request = request};
  snapshot.assignments = TX_TRY(collect_subtree_assignments(store, source_key));
  snapshot.versions.reserve(snapshot.assignments.size());
  for (const auto& assignment : snapshot.assignments) {
    // Pushed in the order of the assignments, so versions[i] describes assignments[i].
    snapshot.versions.push_back(TX_TRY(read_path_version(store, assignment.path)));
  }
  snapshot.workflows = TX_TRY(read_label_workflows(store));
  snapshot.labels = TX_TRY(list_labels(store));
  snapshot.tags = TX_TRY(read_tag_catalog(store));
  TX_TRY(reading.commit());
  return snapshot;
}

Result<void> prepare_journal_operation(const std::filesystem::path& journal, std::string_view operation_id,
                                       const std::vector<JournalRequest>& requests) {
  if (!valid_operation_id(operation_id) || requests.empty()) {
    return fail_text(ErrorKind::Invalid, std::string(kInvalidOperationReceipt));
  }
  std::vector<Snapshot> snapshots;
  snapshots.reserve(requests.size());
  for (const auto& request : requests) {
    // Runs per request inside the loop, so a bad third destination is found after two captures.
    // These are only in memory and are dropped.
    if (request.destination_path.empty() || request.destination_path.find('\0') != std::string::npos) {
      return fail_text(ErrorKind::Invalid, std::string(kInvalidOperationDestination));
    }
    snapshots.push_back(TX_TRY(capture_request_snapshot(request)));
  }
  // Serialized before the journal is opened, which keeps its write lock down to the insert.
  const auto text = serialize_snapshot_list(snapshots);
  auto connection = TX_TRY(open_metadata_journal(journal));
  auto writing = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  // Leaves `file_outcome` null, which confirm_file_outcome reports as not recorded. A repeated id
  // breaks the primary key and fails the insert, so the earlier receipt is never overwritten.
  auto insert = TX_TRY(connection.prepare("INSERT INTO operations(id,created_at,snapshot) VALUES(?1,?2,?3)"));
  insert.bind(1, operation_id).bind(2, now_rfc3339()).bind(3, text);
  TX_TRY(insert.run());
  return writing.commit();
}

Result<void> confirm_file_outcome(const std::filesystem::path& journal, std::string_view operation_id,
                                  const FileOutcome& outcome) {
  TX_TRY(require_journal_file(journal));
  auto connection = TX_TRY(open_metadata_journal(journal));
  const auto stored_text = TX_TRY(read_recorded_file_outcome(connection, operation_id));
  // An unknown operation and a row without an outcome give the same error; the second test also
  // guards the double dereference below.
  if (!stored_text || !*stored_text) return fail_text(ErrorKind::NotFound, std::string(kOutcomeNotRecorded));
  const auto stored = TX_TRY(read_file_outcome(**stored_text));
  // The three flags must match exactly, while order and repeats of the sources do not count: b, a,
  // a equals a, b.
  const bool same = stored.success == outcome.success && stored.partial_success == outcome.partial_success &&
                    stored.user_cancelled == outcome.user_cancelled &&
                    sorted_unique(stored.completed_sources) == sorted_unique(outcome.completed_sources);
  if (!same) return fail_text(ErrorKind::Other, std::string(kOutcomeDiffers));
  return {};
}

Result<std::vector<MetadataRecoveryEntry>> list_journal_operations(const std::filesystem::path& journal) {
  // Also a path that exists but is no regular file lists as empty.
  if (!journal_file_exists(journal)) return std::vector<MetadataRecoveryEntry>();
  auto connection = TX_TRY(open_metadata_journal(journal));
  return build_recovery_entries(connection);
}

}  // namespace tx::portable_metadata
