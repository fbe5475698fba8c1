/*
 * Checks the reported outcome of a file operation against the journal entry prepared for it, then
 * records that outcome once. The operation must first explain the source and destination of each
 * journaled request. The reported sources are then narrowed to what the journal covers, and the
 * result is written under a write lock. Paths are compared by their normalized keys, while the
 * recorded names keep the text they were given in.
 */
#include "portable_metadata/metadata_receipt.h"

#include <set>

#include "portable_metadata/journal_database.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

// `key` equals `outer` or lies inside it by whole components.
bool key_matches(std::string_view outer, std::string_view key) {
  if (key == outer) return true;
  // The slash test keeps "/in/set2" from counting as inside "/in/set", which a bare prefix test
  // would allow.
  return key.size() > outer.size() && key.starts_with(outer) && key[outer.size()] == '/';
}

// The last "/" component of a path as given; "/" and "" have none.
std::optional<std::string> final_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Rebuilds the destination the operation implies and compares it with the journaled one. For
// source "/in/set", destination "/out" and new name "kit", a request for "/in/set/a.jpg" leaves
// the remainder "a.jpg" and must go to "/out/kit/a.jpg". Without a new name, "set" takes the place
// of "kit".
Result<void> check_request(const JournalRequest& request, const NativeFileOperation& operation) {
  if (request.keep_source != operation.keep_source) {
    return fail_text(ErrorKind::Invalid, std::string(kReceiptMismatch));
  }
  const auto request_key = normalize_path_key(request.source_path);
  const std::string* matched = nullptr;
  std::string matched_key;
  for (const auto& source : operation.sources) {
    auto source_key = normalize_path_key(source);
    // The first source that equals or contains the request decides; later ones are not looked at.
    if (key_matches(source_key, request_key)) {
      matched = &source;
      matched_key = std::move(source_key);
      break;
    }
  }
  if (matched == nullptr) return fail_text(ErrorKind::Invalid, std::string(kReceiptSourceMismatch));
  auto name = operation.new_name ? operation.new_name : final_component(*matched);
  if (!name) return fail_text(ErrorKind::Invalid, std::string(kSourceNameUnavailable));
  std::string_view remainder = request_key;
  remainder.remove_prefix(matched_key.size());
  while (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);
  auto expected = join_path(operation.destination, *name);
  if (!remainder.empty()) expected = join_path(expected, remainder);
  if (normalize_path_key(expected) != normalize_path_key(request.destination_path)) {
    return fail_text(ErrorKind::Invalid, std::string(kReceiptDestinationMismatch));
  }
  return {};
}

// An explicit list of completed sources is used as given, even when empty. Without one, a full
// success means all sources and anything else means none.
FileOutcome journal_outcome(const std::vector<Snapshot>& snapshots, const NativeFileOperation& operation,
                            const records::FileOperationOutcome& outcome) {
  std::vector<std::string> completed;
  if (outcome.completed_sources) {
    completed = *outcome.completed_sources;
  } else if (outcome.success && !outcome.partial_success && !outcome.user_cancelled) {
    completed = operation.sources;
  }
  // The set drops repeats and sorts the names, so the same report in another order gives the same
  // recorded list.
  std::set<std::string> named;
  for (const auto& snapshot : snapshots) {
    const auto request_key = normalize_path_key(snapshot.request.source_path);
    for (const auto& item : completed) {
      const auto item_key = normalize_path_key(item);
      if (key_matches(item_key, request_key)) {
        // Where an operation moved "/in/set" but the journal asked for "/in/set/a.jpg", the
        // journaled path is recorded. In the reverse case below, the completed item itself is
        // recorded. Items unrelated to a request are dropped, so the names kept pass the selection
        // check made when recording.
        named.insert(snapshot.request.source_path);
      } else if (key_matches(request_key, item_key)) {
        named.insert(item);
      }
    }
  }
  return {.completed_sources = {named.begin(), named.end()},
          .success = outcome.success,
          .partial_success = outcome.partial_success,
          .user_cancelled = outcome.user_cancelled};
}

}  // namespace

Result<void> check_metadata_receipt(const std::filesystem::path& journal, std::string_view operation_id,
                                    const NativeFileOperation& operation,
                                    const records::FileOperationOutcome& outcome) {
  TX_TRY(require_journal_file(journal));
  std::vector<Snapshot> snapshots;
  {
    // The inner block ends this connection's life before record_native_file_outcome opens its own
    // to the same journal.
    auto connection = TX_TRY(open_metadata_journal(journal));
    const auto text = TX_TRY(read_operation_snapshot(connection, operation_id));
    if (!text) return fail_text(ErrorKind::NotFound, std::string(kReceiptNotFound));
    snapshots = TX_TRY(parse_snapshot_list(*text));
  }
  // One request that does not fit refuses the whole receipt before anything is recorded.
  for (const auto& snapshot : snapshots) TX_TRY(check_request(snapshot.request, operation));
  return record_native_file_outcome(journal, operation_id, journal_outcome(snapshots, operation, outcome));
}

Result<void> record_native_file_outcome(const std::filesystem::path& journal, std::string_view operation_id,
                                        const FileOutcome& outcome) {
  TX_TRY(require_journal_file(journal));
  auto connection = TX_TRY(open_metadata_journal(journal));
  // Held from the read of the stored outcome to its update, so two receipts
  // for one id record one outcome.
  auto recording = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN IMMEDIATE"));
  const auto record = TX_TRY(read_operation_record(connection, operation_id));
  if (!record) return fail_text(ErrorKind::NotFound, std::string(kReceiptNotFound));
  const auto snapshots = TX_TRY(parse_snapshot_list(record->snapshot));
  for (const auto& completed : outcome.completed_sources) {
    const auto completed_key = normalize_path_key(completed);
    bool inside = false;
    for (const auto& snapshot : snapshots) {
      // The direction matters: a completed path may be the journaled source or lie inside it, but
      // a folder above the source is refused.
      inside = inside || key_matches(normalize_path_key(snapshot.request.source_path), completed_key);
    }
    if (!inside) return fail_text(ErrorKind::Invalid, std::string(kCompletedOutsideSelection));
  }
  const auto text = write_file_outcome(outcome);
  if (record->file_outcome) {
    // A repeated receipt with the same outcome succeeds without writing, so a caller may send it
    // again; a different one never replaces the first.
    if (*record->file_outcome == text) return {};
    return fail_text(ErrorKind::Exists, std::string(kDifferentOutcomeRecorded));
  }
  auto update = TX_TRY(connection.prepare("UPDATE operations SET file_outcome=?2 WHERE id=?1"));
  update.bind(1, operation_id).bind(2, text);
  TX_TRY(update.run());
  return recording.commit();
}

Result<void> apply_metadata_receipt(core::App& app, std::string_view operation_id,
                                    const NativeFileOperation& operation,
                                    const records::FileOperationOutcome& outcome) {
  const auto config = TX_TRY(app.config_dir());
  return check_metadata_receipt(config / kJournalFileName, operation_id, operation, outcome);
}

}  // namespace tx::portable_metadata
