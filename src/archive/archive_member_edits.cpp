#include "archive/archive_member_edits.h"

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

}  // namespace

Result<void> create_archive_folder(core::App& app, const std::string& path, const std::string& name,
                                   const std::string& op_id) {
  const auto location = split_archive_location(path);
  if (!location) return fail_text(ErrorKind::Invalid, "Invalid archive path");
  TX_TRY(check_new_folder_name(name));
  TX_TRY(ensure_archive_editable(location->archive));
  const std::string entry = new_folder_entry_name(location->member, name);

  auto edit = TX_TRY(ArchiveEdit::lock(app, op_id, "mkdir", location->archive));
  const auto old = TX_TRY(EditSourceArchive::open(location->archive, "", ""));
  TX_TRY(edit.start_writer());
  TX_TRY(keep_all_members(edit, old));
  TX_TRY(edit.admit(kAdmitWorking));
  TX_TRY(edit.writer().add_folder(entry, std::time(nullptr)));
  return edit.finish_and_commit();
}

Result<records::FileOperationOutcome> delete_archive_members(core::App& app, const std::vector<std::string>& locations,
                                                             const std::optional<std::string>& op_id, bool owns) {
  if (owns && op_id) operations::emit_operation_start(app, *op_id, "delete", locations.size(), 0);
  if (locations.empty()) return deleted_outcome(0, "Nothing to delete");

  const auto first = split_archive_location(locations.front());
  if (!first) return fail_text(ErrorKind::Invalid, "Invalid archive path format for delete");
  TX_TRY(ensure_archive_editable(first->archive));
  std::vector<std::string> targets;
  for (const std::string& text : locations) {
    const auto location = split_archive_location(text);
    if (!location) continue;
    if (location->archive != first->archive)
      return fail_text(ErrorKind::Invalid, "Archive deletion sources must belong to one archive");
    targets.push_back(deletion_target(location->member));
  }

  auto edit = TX_TRY(ArchiveEdit::lock(app, op_id, "delete", first->archive));
  const auto old = TX_TRY(EditSourceArchive::open(first->archive, "Failed to open zip: ", "Failed to read zip: "));
  const auto cancelled = [&app, &op_id] { return wait_if_archive_job_paused(app, op_id); };
  TX_TRY(edit.start_writer([&cancelled](const EntryPiece& piece) -> Result<void> {
    if (piece.entry_done == 0 && cancelled()) return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    return {};
  }, "Failed to create tmp zip: "));
  for (std::uint64_t index = 0; index < old.entry_count(); ++index) {
    if (cancelled()) {
      edit.discard_staged();
      return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    }
    const std::string stored = old.raw_name(index);
    const bool removed = std::any_of(targets.begin(), targets.end(),
                                     [&](const std::string& target) { return deletion_target_matches(stored, target); });
    if (!removed) TX_TRY(edit.writer().keep_member(old, index));
  }
  if (auto committed = edit.finish_and_commit(); !committed) {
    if (committed.error().kind() == ErrorKind::Cancelled) edit.discard_staged();
    return std::unexpected(std::move(committed.error()));
  }
  return deleted_outcome(targets.size(), fmt::format("Deleted {} items from archive", targets.size()));
}

}  // namespace tx::archive
