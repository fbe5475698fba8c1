/*
 * Moves items by copying them first and removing the sources afterwards, so a failed or cancelled
 * copy leaves the sources in place. run_archive_move() refuses overlapping or read-only sources,
 * runs the copy job, groups the sources it completed and cleans up one group at a time. Local
 * groups go by the record of what the copy read, archive groups through delete_archive_members().
 * The groups' results are added into one tally, which merge_move_outcome() joins with the copy's
 * outcome for the reply.
 */
#include "archive/archive_move.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "archive/archive_edit_rules.h"
#include "archive/archive_location.h"
#include "archive/archive_member_edits.h"
#include "core/app.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace {

using Outcome = records::FileOperationOutcome;

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  // Gives nothing when the path cannot be resolved, for example because it does not exist.
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool below(std::string_view inner, std::string_view outer) {
  // The slash test keeps "a/bc" from counting as below "a/b"; the size test comes first so that
  // the index is in range.
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

Outcome cancelled_move(const Outcome& copy) {
  Outcome outcome;
  outcome.message = "Operation cancelled by user";
  outcome.partial_success = copy.files_processed != 0;
  outcome.user_cancelled = true;
  return outcome;
}

// The local items and each archive's members, in order of first appearance.
struct CleanupGroup {
  std::optional<std::string> archive;  // none: the local group
  std::vector<std::string> paths;
};

std::vector<CleanupGroup> group_completed(const std::vector<std::string>& completed) {
  std::vector<CleanupGroup> groups;
  for (const std::string& path : completed) {
    const auto location = split_archive_location(path);
    const std::optional<std::string> key = location ? std::optional(location->archive) : std::nullopt;
    // Two empty keys compare equal, so all local paths share one group. "/x", "a.zip::b", "/y",
    // "a.zip::c" give a local group of two and an "a.zip" group of two, and that archive is
    // rewritten once rather than twice.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const CleanupGroup& g) { return g.archive == key; });
    if (group == groups.end()) group = groups.insert(groups.end(), CleanupGroup{key, {}});
    group->paths.push_back(path);
  }
  return groups;
}

void add_into_tally(Outcome& tally, const Outcome& group) {
  tally.files_processed += group.files_processed;
  tally.files_failed += group.files_failed;
  tally.failed_items.insert(tally.failed_items.end(), group.failed_items.begin(), group.failed_items.end());
  tally.user_cancelled = tally.user_cancelled || group.user_cancelled;
  tally.partial_success = tally.partial_success || group.partial_success;
  // A group that claims success but lists failed files still counts as failed. Only the first such
  // group sets the message.
  const bool group_ok = group.success && group.files_failed == 0 && !group.user_cancelled;
  if (tally.success && !group_ok) {
    tally.success = false;
    tally.message = group.message;
  }
}

std::atomic<void (*)()> before_cleanup_hook{nullptr};

std::string joined(const std::vector<std::string>& texts, std::string_view separator = ", ") {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : std::string(separator)) + text;
  return out;
}

}  // namespace

bool archive_move_target_overlaps(std::string_view source, std::string_view destination) {
  const auto from = split_archive_location(source);
  const auto to = split_archive_location(destination);
  // A local path on either side cannot overlap with a member.
  if (!from || !to) return false;
  const auto from_real = resolved(from->archive);
  const auto to_real = resolved(to->archive);
  // Resolved paths see through symbolic links; the plain texts decide only when one of the two
  // cannot be resolved.
  const bool same_archive = from_real && to_real ? *from_real == *to_real : from->archive == to->archive;
  if (!same_archive) return false;
  // A whole archive moved into itself overlaps wherever it would land.
  if (names_archive_root(from->member)) return true;
  const std::string moved = trimmed_member_path(from->member);
  const std::string into = trimmed_member_path(to->member);
  const std::size_t slash = moved.rfind('/');
  const std::string name = slash == std::string::npos ? moved : moved.substr(slash + 1);
  // The place the member would take: moving "docs/x.txt" into "docs" gives "docs/x.txt", the
  // member itself. Moving "docs" into "docs/sub" gives "docs/sub/docs", below it, and moving "a/a"
  // to the root gives "a", above it. Each would have the cleanup delete what was just copied, or
  // its surroundings.
  const std::string target = into.empty() ? name : into + "/" + name;
  return target == moved || below(target, moved) || below(moved, target);
}

Outcome merge_move_outcome(const Outcome& copy, const Result<Outcome>& cleanup, std::size_t source_count) {
  const bool copied_some = copy.files_processed != 0;
  if (!cleanup) {
    Outcome failed;
    failed.message = fmt::format("Files copied, but source cleanup failed: {}", cleanup.error().text());
    failed.partial_success = copied_some;
    // The cleanup gave no counts of its own, so all the requested sources are reported as failed.
    failed.files_failed = source_count;
    failed.failed_items = {cleanup.error().text()};
    return failed;
  }
  Outcome merged = *cleanup;
  if (!merged.success || merged.user_cancelled || merged.files_failed != 0) {
    merged.message = fmt::format("Files copied, but source cleanup did not complete: {}", merged.message);
    merged.success = false;
    // Only ever raises the flag: a partial success that the cleanup itself reported stays, even if
    // the copy processed nothing.
    if (copied_some) merged.partial_success = true;
    return merged;
  }
  // The message takes its number from the copy, while files_processed remains the cleanup's count.
  merged.message = fmt::format("Moved {} items", copy.files_processed);
  return merged;
}

Result<Outcome> delete_moved_local_sources(operations::OperationRegistry& registry, const std::string& op_id,
                                           const operations::OperationControl& control,
                                           const LocalSourceReads& reads) {
  const ReadItemsRemoval removal = TX_TRY(remove_read_local_items(reads, registry, op_id, control));
  Outcome outcome;
  outcome.files_processed = removal.files_removed;
  // A cancel returns at once with the number already removed; changed items and folders that were
  // not empty are not listed then.
  if (removal.cancelled) {
    outcome.message = "Operation cancelled by user";
    outcome.user_cancelled = true;
    outcome.partial_success = removal.files_removed != 0;
    return outcome;
  }
  std::vector<std::string> problems;
  if (!removal.changed.empty())
    problems.push_back(fmt::format("Source items were left in place: {}", joined(removal.changed)));
  if (!removal.not_empty.empty())
    problems.push_back(fmt::format("Source folder holds items that were not copied: {}", joined(removal.not_empty)));
  // Either kind of leftover makes the outcome fail. One changed file and one folder that is not
  // empty give two failed items and a message of both phrases joined by "; ".
  outcome.success = problems.empty();
  if (!outcome.success) outcome.message = joined(problems, "; ");
  outcome.failed_items = removal.changed;
  outcome.failed_items.insert(outcome.failed_items.end(), removal.not_empty.begin(), removal.not_empty.end());
  outcome.files_failed = outcome.failed_items.size();
  return outcome;
}

Result<Outcome> run_archive_move(core::App& app, operations::OperationRegistry& registry,
                                 const ArchiveCopyRequest& request) {
  // The request must carry an id; it is read here without a test.
  const std::string& op_id = *request.op_id;
  // Both checks cover all sources before the copy starts, so a refused move has written nothing.
  for (const std::string& source : request.sources)
    if (archive_move_target_overlaps(source, request.destination))
      return fail_text(ErrorKind::Invalid, std::string(kMoveOverlaps));
  for (const std::string& source : request.sources)
    if (const auto location = split_archive_location(source); location && is_read_only_archive(location->archive))
      return fail_text(ErrorKind::Unsupported, std::string(kMoveFromReadOnly));

  LocalSourceReads local_reads;
  ArchiveCopyRequest copy_request = request;
  copy_request.registered = false;
  // Filled by the copy and read by the cleanup below, so it has to outlive both; the request holds
  // only a pointer to it.
  copy_request.local_reads = &local_reads;
  const Outcome copy = TX_TRY(archive_copy_job(app, copy_request));
  // A copy that did not fully succeed is the reply as it stands, and no source is removed, not
  // even those that were copied.
  if (!copy.success) return copy;
  // The last look at the registry before sources start to go: a cancel that arrived during the
  // copy leaves them all in place.
  if (registry.is_operation_cancelled(op_id)) return cancelled_move(copy);
  if (!copy.completed_sources || copy.completed_sources->empty()) return copy;
  if (auto hook = before_cleanup_hook.load()) hook();

  Outcome tally;
  tally.message = "Source cleanup complete";
  tally.success = true;
  Result<Outcome> cleanup = tally;
  for (const CleanupGroup& group : group_completed(*copy.completed_sources)) {
    // This failure stands if the registry no longer has a control for the id, so local sources are
    // not deleted for an operation that has ended.
    Result<Outcome> done = fail_text(ErrorKind::Other, "Archive move operation is no longer active");
    if (!group.archive) {
      if (auto control = registry.get_operation_control(op_id))
        done = delete_moved_local_sources(registry, op_id, *control, local_reads);
    } else {
      // `owns` is false because the move has had its start event; a second one under the same id
      // would announce a separate deletion.
      done = delete_archive_members(app, group.paths, op_id, false);
    }
    if (!done) {
      cleanup = std::unexpected(std::move(done.error()));
      break;
    }
    add_into_tally(*cleanup, *done);
    // Later groups are left untouched once one fails, so their sources stay where they were.
    if (!cleanup->success) break;
  }
  return merge_move_outcome(copy, cleanup, request.sources.size());
}

namespace testing {
// The pointer is atomic, so it can be set from a thread other than the one running the move; null
// turns the hook off.
void set_move_cleanup_hook(void (*hook)()) { before_cleanup_hook.store(hook); }
}  // namespace testing

}  // namespace tx::archive
