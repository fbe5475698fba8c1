/*
 * Checks pairs of source and destination, then copies them as one run. The look that
 * check_sync_copy_action takes at a source is kept in the action, and plan_of_checked_sources
 * builds the plan from those looks without reading the items again. One action without a look
 * sends the entire list through the planning scan instead. run_sync_copy does both stages; a
 * caller of run_checked_sync_copy must have made the checks itself, as that function does not
 * repeat them.
 */
#include "copyplan/sync_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <variant>
#include <vector>

#include "copyplan/copy_plan_run.h"
#include "copyplan/copy_start_steps.h"
#include "copyplan/copy_validation.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"

namespace tx::copyplan {
namespace {

std::string same_item_text(const std::string& source) {
  return fmt::format("Source and destination are the same item: {}", source);
}

// statx gives the device as major and minor numbers, which makedev joins for comparison with
// st_dev. lstat keeps a link at the target as itself, matching the look at the source, which did
// not follow links either. A missing target is no match.
bool names_object_seen(const std::string& target, const struct statx& seen) {
  struct stat existing {};
  return ::lstat(target.c_str(), &existing) == 0 &&
         existing.st_dev == ::makedev(seen.stx_dev_major, seen.stx_dev_minor) && existing.st_ino == seen.stx_ino;
}

// The plan the planning scan makes of these sources, from the looks their
// checks took: none when an action has no such look (a folder, a source
// that could not be read), which the scan then plans.
std::optional<fileops::LocalCopyPlan> plan_of_checked_sources(std::span<const SyncCopyAction> actions) {
  fileops::LocalCopyPlan plan;
  plan.entries.reserve(actions.size());
  for (const SyncCopyAction& action : actions) {
    // One such action gives up the plan for the whole list, so a run is never planned half from
    // looks and half by the scan.
    if (!action.checked_source || action.checked_source->is_directory) return std::nullopt;
    const fileops::SourceSnapshot& snapshot = *action.checked_source;
    const bool link = S_ISLNK(snapshot.mode);
    fileops::CopyPlanEntry entry{.source = action.source, .destination = action.destination, .snapshot = snapshot};
    // Whatever is not a regular file becomes a special entry, and links are told apart from the
    // rest.
    if (!S_ISREG(snapshot.mode)) {
      entry.kind = fileops::CopyPlanEntryKind::Special;
      // FIFOs, sockets and devices are never opened.
      entry.special = link ? fileops::SpecialEntryKind::SymbolicLink : fileops::SpecialEntryKind::OtherReparsePoint;
      plan.special_count = fileops::saturating_add(plan.special_count, 1);
    }
    plan.item_count = fileops::saturating_add(plan.item_count, 1);
    // A link adds no bytes: a file of 5000 bytes and a link of size 12 give item_count 2,
    // special_count 1 and total_bytes 5000. The saturating sums stop at the limit instead of
    // wrapping round to a small total.
    plan.total_bytes = fileops::saturating_add(plan.total_bytes, link ? 0 : snapshot.size);
    plan.entries.push_back(std::move(entry));
  }
  return plan;
}

}  // namespace

SyncCopyCheck check_sync_copy_action(const SyncCopyAction& action) {
  // Equal paths are refused without touching the disk, so this holds even for a source that does
  // not exist.
  if (is_same_path(action.source, action.destination)) return {same_item_text(action.source)};
  // One look at the source serves the same-object test, the inspection of a
  // source that is no folder (which refuses nothing) and the plan.
  struct statx seen {};
  const bool looked = ::statx(AT_FDCWD, action.source.c_str(), AT_SYMLINK_NOFOLLOW,
                              fileops::kSnapshotStatxMask, &seen) == 0;
  // Without a look there is no identity to compare, so names_same_object makes the test from the
  // two paths.
  if (looked ? names_object_seen(action.destination, seen) : names_same_object(action.source, action.destination)) {
    return {same_item_text(action.source)};
  }
  // A folder or an unreadable source goes through the full inspection, and passes without a
  // snapshot. That missing snapshot is what later makes plan_of_checked_sources leave the list to
  // the scan.
  if (!looked || S_ISDIR(seen.stx_mode)) {
    if (auto refused = inspect_copy_sources_and_destination(std::span(&action.source, 1), action.destination)) {
      return {std::move(refused->message)};
    }
    return {};
  }
  return {std::nullopt, fileops::snapshot_from_statx(seen, fileops::item_name_of(action.source))};
}

// Gives only the refusal and drops the snapshot, so a caller that goes on to copy has the source
// read again unless it keeps the look from check_sync_copy_action.
std::optional<std::string> refuse_sync_copy_action(const SyncCopyAction& action) {
  return check_sync_copy_action(action).refusal;
}

Result<fileops::CopyRunResult> run_checked_sync_copy(const CopyStart& start,
                                                     std::span<const SyncCopyAction> actions,
                                                     bool skip_existing,
                                                     records::LocalCopyConflictPolicy policy,
                                                     bool skip_failures) {
  // An empty list is a success; it returns before a plan is made or the cancel flag is read.
  if (actions.empty()) {
    return fileops::CopyRunResult{.outcome = {.success = true, .message = "No copy actions"}};
  }
  const fileops::CopyRunRequest request{.app = start.app,
                                        .registry = start.registry,
                                        .op_id = start.op_id,
                                        .control = start.control,
                                        .skip_existing = skip_existing,
                                        .policy = policy,
                                        .skip_failures = skip_failures};
  // The quick path needs a look in every action. The snapshots are as old as the checks, so they
  // describe the sources at that moment and not at the start of the copy.
  if (auto checked = plan_of_checked_sources(actions)) {
    // As the scan, which reads the flag before each item.
    if (start.control.cancelled().load()) return fileops::CopyRunResult{.outcome = make_cancelled_result()};
    return fileops::run_copy_operation(request, std::move(*checked));
  }
  std::vector<PlannedItem> items;
  items.reserve(actions.size());
  for (const SyncCopyAction& action : actions) items.push_back(planned_item(action.source, action.destination));
  // Planning can end in three ways: an error, which TX_TRY returns; an outcome that already
  // settles the run; or a plan to carry out.
  auto planned = plan_or_outcome(TX_TRY(plan_copy(start, items)));
  if (auto* outcome = std::get_if<records::FileOperationOutcome>(&planned)) {
    // A refusal the scan met is an error here, as the checks' are.
    if (!outcome->user_cancelled) return fail_text(ErrorKind::Invalid, std::move(outcome->message));
    // Cancelling is a normal end of the run, so it goes back as an outcome and not as an error.
    return fileops::CopyRunResult{.outcome = std::move(*outcome)};
  }
  return run_planned_copy(request, std::get<LocalCopyPlan>(std::move(planned)));
}

Result<fileops::CopyRunResult> run_sync_copy(const CopyStart& start,
                                             std::span<const SyncCopyAction> actions,
                                             bool skip_existing,
                                             records::LocalCopyConflictPolicy policy) {
  // The actions come in as const, so a copy is made to hold the looks. The loop finishes before
  // the run starts: a refusal of the last action means that none of them is copied.
  std::vector<SyncCopyAction> checked(actions.begin(), actions.end());
  for (SyncCopyAction& action : checked) {
    // Tested first, because the checks below hand both paths to file system calls.
    if (is_virtual_location_path(action.source) || is_virtual_location_path(action.destination)) {
      return fail_text(ErrorKind::Invalid, "Sync copy received a non-filesystem path");
    }
    SyncCopyCheck check = check_sync_copy_action(action);
    if (check.refusal) return fail_text(ErrorKind::Invalid, std::move(*check.refusal));
    action.checked_source = std::move(check.source);
  }
  return run_checked_sync_copy(start, checked, skip_existing, policy);
}

}  // namespace tx::copyplan
