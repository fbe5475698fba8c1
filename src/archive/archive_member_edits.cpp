/*
 * Adds a folder to an archive, or drops members from one, by copying the members that stay into a
 * new archive and committing that in place of the old. Both edits check the request first, then
 * take the ArchiveEdit, open the old archive, start the writer, keep members by index and commit
 * last. The lock comes before the open, so the entries read are those of the archive being edited.
 * Deletion settles which entries go before it starts the writer, and the copy loop relies on the
 * indices staying the same between the two passes.
 */
#include "archive/archive_member_edits.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "archive/archive_copy_support.h"
#include "archive/archive_edit.h"
#include "archive/archive_edit_rules.h"
#include "archive/archive_location.h"
#include "operations/operation_events.h"

namespace tx::archive {

namespace {

Result<void> keep_all_members(ArchiveEdit& edit, const EditSourceArchive& old) {
  // Going by index keeps the stored order; the first member that cannot be kept ends the edit with
  // its error.
  for (std::uint64_t index = 0; index < old.entry_count(); ++index) TX_TRY(edit.writer().keep_member(old, index));
  return {};
}

records::FileOperationOutcome deleted_outcome(std::size_t count, std::string message) {
  records::FileOperationOutcome outcome;
  outcome.success = true;
  outcome.message = std::move(message);
  outcome.files_processed = count;
  return outcome;
}

struct DeletionTarget {
  std::string location;  // as requested
  std::string member;    // the deletion target
  bool found = false;
};

// The targets found count as deleted; each one the archive does not hold is
// a failure of its own.
records::FileOperationOutcome delete_outcome(const std::vector<DeletionTarget>& targets, std::size_t found) {
  // The count is of requested targets, not of entries dropped. With three targets and two found,
  // the outcome has two processed, one failed, success false and partial success true; with none
  // found, partial success is false as well.
  records::FileOperationOutcome outcome = deleted_outcome(found, fmt::format("Deleted {} items from archive", found));
  for (const DeletionTarget& target : targets)
    if (!target.found) outcome.failed_items.push_back(fmt::format("Not found in archive: {}", target.location));
  if (outcome.failed_items.empty()) return outcome;
  outcome.files_failed = outcome.failed_items.size();
  outcome.success = false;
  outcome.partial_success = found != 0;
  outcome.message = fmt::format("Deleted {} of {} items from archive. First failure: {}", found, targets.size(),
                                outcome.failed_items.front());
  return outcome;
}

}  // namespace

Result<void> create_archive_folder(core::App& app, const std::string& path, const std::string& name,
                                   const std::string& op_id) {
  const auto location = split_archive_location(path);
  if (!location) return fail_text(ErrorKind::Invalid, "Invalid archive path");
  // The name and the archive are checked before the lock is taken, so a refused request never
  // waits for another edit.
  TX_TRY(check_new_folder_name(name));
  TX_TRY(ensure_archive_editable(location->archive));
  const std::string entry = new_folder_entry_name(location->member, name);

  auto edit = TX_TRY(ArchiveEdit::lock(app, op_id, "mkdir", location->archive));
  const auto old = TX_TRY(EditSourceArchive::open(location->archive, "", ""));
  TX_TRY(edit.start_writer());
  // The old members go in first, which puts the new folder after them.
  TX_TRY(keep_all_members(edit, old));
  TX_TRY(edit.admit(kAdmitWorking));
  TX_TRY(edit.writer().add_folder(entry, std::time(nullptr)));
  return edit.finish_and_commit();
}

Result<records::FileOperationOutcome> delete_archive_members(core::App& app, const std::vector<std::string>& locations,
                                                             const std::optional<std::string>& op_id, bool owns) {
  // Sent ahead of every check, so an empty or refused request has its start event too.
  if (owns && op_id) operations::emit_operation_start(app, *op_id, "delete", locations.size(), 0);
  if (locations.empty()) return deleted_outcome(0, "Nothing to delete");

  const auto first = split_archive_location(locations.front());
  if (!first) return fail_text(ErrorKind::Invalid, "Invalid archive path format for delete");
  // Checking the first archive is enough, since the loop below refuses a location whose archive
  // text differs.
  TX_TRY(ensure_archive_editable(first->archive));
  std::vector<DeletionTarget> targets;
  for (const std::string& text : locations) {
    const auto location = split_archive_location(text);
    if (!location) continue;
    if (location->archive != first->archive)
      return fail_text(ErrorKind::Invalid, "Archive deletion sources must belong to one archive");
    if (names_archive_root(location->member)) return fail_text(ErrorKind::Invalid, std::string(kDeleteArchiveRoot));
    targets.push_back({text, deletion_target(location->member)});
  }

  auto edit = TX_TRY(ArchiveEdit::lock(app, op_id, "delete", first->archive));
  const auto old = TX_TRY(EditSourceArchive::open(first->archive, "Failed to open zip: ", "Failed to read zip: "));
  // Each target is looked for in the archive as it stands, before anything
  // is written: with none found there is nothing to rewrite.
  std::vector<bool> removed(old.entry_count());
  // There is no early exit on a match: when two targets cover the same entry, both must be marked
  // found, or one would be reported as missing.
  for (std::uint64_t index = 0; index < old.entry_count(); ++index) {
    const std::string stored = old.raw_name(index);
    for (DeletionTarget& target : targets)
      if (deletion_target_matches(stored, target.member)) removed[index] = target.found = true;
  }
  const auto found = static_cast<std::size_t>(
      std::count_if(targets.begin(), targets.end(), [](const DeletionTarget& target) { return target.found; }));
  if (found == 0) return delete_outcome(targets, found);

  const auto cancelled = [&app, &op_id] { return wait_if_archive_job_paused(app, op_id); };
  // The writer asks at the start of an entry's data only, not for each piece. The hook refers to
  // the local `cancelled`, which therefore has to live until the commit has returned.
  TX_TRY(edit.start_writer([&cancelled](const EntryPiece& piece) -> Result<void> {
    if (piece.entry_done == 0 && cancelled()) return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    return {};
  }, "Failed to create tmp zip: "));
  for (std::uint64_t index = 0; index < old.entry_count(); ++index) {
    // Asked before dropped entries as well as kept ones, so a long run of removed members still
    // reacts to pause and cancel.
    if (cancelled()) {
      edit.discard_staged();
      return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    }
    if (!removed[index]) TX_TRY(edit.writer().keep_member(old, index));
  }
  // A cancel can also surface here as the error's kind; the staged archive is then discarded just
  // as in the loop above.
  if (auto committed = edit.finish_and_commit(); !committed) {
    if (committed.error().kind() == ErrorKind::Cancelled) edit.discard_staged();
    return std::unexpected(std::move(committed.error()));
  }
  return delete_outcome(targets, found);
}

}  // namespace tx::archive
