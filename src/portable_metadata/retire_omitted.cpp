/*
 * Deletes from the source store the label or tag rows that a journaled move did not carry.
 * retire_omitted_assignments reads the snapshot and outcome, keeps the versions that a completed
 * source covers, and makes sure their paths are gone from disk. Under a write lock it then
 * compares all of them with the journaled versions before the first delete, so one doubtful item
 * stops the whole call.
 */
#include "portable_metadata/retire_omitted.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

// The slash test keeps siblings apart: outer /r/a matches /r/a and /r/a/b, but not /r/ab, whose
// next character is b.
bool retire_key_matches(std::string_view outer, std::string_view key) {
  if (key == outer) return true;
  return key.size() > outer.size() && key.starts_with(outer) && key[outer.size()] == '/';
}

// An empty key names the root itself, which is returned without a slash added.
std::string item_path_under(std::string_view root, std::string_view item_key) {
  std::string path(root);
  if (item_key.empty()) return path;
  if (path.empty() || path.back() != '/') path += '/';
  path += item_key;
  return path;
}

// Gone means not found: a link left at the old path is still there, and any
// other failure (a folder on the way that is a file, a loop, no rights)
// cannot tell.
Result<void> require_gone(const std::string& path) {
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) == 0) return fail_text(ErrorKind::Exists, std::string(kSourceStillExists));
  if (errno != ENOENT) return fail_text(ErrorKind::Io, std::string(kSourceUnchecked));
  return {};
}

// Looks only at the kinds about to be deleted. If labels were carried and tags were not, a changed
// label is ignored, since the move itself may have altered it, while a changed tag returns false.
bool unchanged(const PathVersion& saved, const PathVersion& current, const JournalRequest& request) {
  if (!request.transfer_labels &&
      (saved.label != current.label || saved.conflicts != current.conflicts || saved.history != current.history)) {
    return false;
  }
  return request.transfer_tags || saved.tags == current.tags;
}

}  // namespace

Result<void> retire_omitted_assignments(const std::filesystem::path& journal, std::string_view operation_id,
                                        std::uint64_t index) {
  TX_TRY(require_journal_file(journal));
  std::vector<Snapshot> snapshots;
  std::optional<std::string> outcome_text;
  {
    auto connection = TX_TRY(open_metadata_journal(journal));
    auto record = TX_TRY(read_operation_record(connection, operation_id));
    if (!record) return fail_text(ErrorKind::NotFound, std::string(kReceiptNotFound));
    snapshots = TX_TRY(parse_snapshot_list(record->snapshot));
    outcome_text = std::move(record->file_outcome);
  }
  if (index >= snapshots.size()) return fail_text(ErrorKind::NotFound, std::string(kRecoveryItemNotFound));
  const auto& snapshot = snapshots[index];
  const auto& request = snapshot.request;
  if (request.keep_source) return fail_text(ErrorKind::Invalid, std::string(kCopiedSourcesKept));
  if (!outcome_text) return fail_text(ErrorKind::NotFound, std::string(kFileOutcomeMissing));
  // Read before the test for an empty snapshot, so an unreadable outcome is an error even when
  // there is nothing to retire.
  const auto outcome = TX_TRY(read_file_outcome(*outcome_text));
  // Nothing was captured, so nothing can be retired.
  if (snapshot.assignments.empty()) return {};

  // Points into snapshot.versions, so snapshots must stay alive and unmodified until the deletes
  // are done.
  std::vector<const PathVersion*> confirmed;
  for (const auto& version : snapshot.versions) {
    const auto item_key = normalize_path_key(item_path_under(request.root_path, version.path));
    for (const auto& completed : outcome.completed_sources) {
      if (retire_key_matches(normalize_path_key(completed), item_key)) {
        confirmed.push_back(&version);
        // Two completed sources may cover the same item; stopping at the first lists it once.
        break;
      }
    }
  }
  if (confirmed.empty()) return fail_text(ErrorKind::NotFound, std::string(kNoConfirmedMove));
  // Every confirmed path is tested before the store is opened, and one that still exists or cannot
  // be checked ends the call.
  for (const auto* version : confirmed) TX_TRY(require_gone(item_path_under(request.root_path, version->path)));
  if (snapshot.versions.size() != snapshot.assignments.size()) {
    return fail_text(ErrorKind::Corrupt, std::string(kVersionsUnavailable));
  }
  // With both kinds carried nothing was omitted. The return comes after the checks above, so their
  // errors are still reported.
  if (request.transfer_labels && request.transfer_tags) return {};

  if (!metadata_store_file_exists(request.root_path)) {
    return fail_text(ErrorKind::NotFound, std::string(kRetireStoreUnavailable));
  }
  auto store = TX_TRY(open_metadata_store(request.root_path));
  // The lock spans the comparison and the deletes, so rows found unchanged are still so when they
  // are removed.
  auto retiring = TX_TRY(platform::SqliteTransaction::begin(store, "BEGIN IMMEDIATE"));
  for (const auto* version : confirmed) {
    if (!unchanged(*version, TX_TRY(read_path_version(store, version->path)), request)) {
      return fail_text(ErrorKind::Other, std::string(kSourceMetadataChanged));
    }
  }
  std::vector<std::string_view> deletions;
  if (!request.transfer_labels) {
    deletions.insert(deletions.end(), {"DELETE FROM label_conflicts WHERE rel_path=?1",
                                       "DELETE FROM label_conflict_history WHERE rel_path=?1",
                                       "DELETE FROM item_metadata WHERE rel_path=?1"});
  }
  if (!request.transfer_tags) deletions.push_back("DELETE FROM item_tags WHERE rel_path=?1");
  for (const auto* version : confirmed) {
    for (const auto sql : deletions) {
      auto* statement = TX_TRY(store.cached(sql));
      // The match is on the exact path, so rows of items below a moved folder go only through
      // versions of their own.
      statement->bind(1, version->path);
      auto ran = statement->run();
      // The statement comes from the store's cache and will be used again, so it is reset before a
      // failed run is passed on.
      statement->reset();
      TX_TRY(std::move(ran));
    }
  }
  return retiring.commit();
}

}  // namespace tx::portable_metadata
