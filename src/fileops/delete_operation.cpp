/*
 * Runs one delete from counting to outcome. DeleteRun first walks the selection, then either
 * deletes for good, moves the sources to the Trash one by one, or, when the Trash will not take
 * them, asks whether to delete for good instead. The counts in tally_ must exist before these
 * branches, which use them for totals and volume sizes. A cancel is looked for between the steps
 * and becomes an ordinary outcome, not an error. Failures on the Trash path are put to the user,
 * whose answer decides whether the loop repeats, goes on or stops.
 */
#include "fileops/delete_operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "fileops/copy_plan.h"
#include "fileops/delete_count.h"
#include "fileops/item_failures.h"
#include "fileops/locking_processes.h"
#include "fileops/path_parts.h"
#include "fileops/permanent_delete.h"
#include "fileops/shell_file_operation.h"
#include "operations/operation_registry.h"

namespace tx::fileops {
namespace {

using operations::PromptChoice;
using records::FileOperationOutcome;

constexpr std::string_view kDeleteWord = "delete";

struct RecycleVolumeUsage {
  std::optional<std::uint64_t> limit_bytes;
  bool disabled = false;
  std::uint64_t required_bytes = 0;
};

// Why the Trash will not take the selection.
struct RecycleRefusal {
  // The source path when its volume lookup failed, otherwise the volume root.
  std::string item;
  std::string reason;  // "recycle_unavailable" or "recycle_capacity"
  std::string message;
  std::uint64_t required_bytes = 0;
};

std::optional<RecycleRefusal> volume_refusal(const std::string& root, const RecycleVolumeUsage& usage) {
  if (usage.disabled) {
    return RecycleRefusal{root, "recycle_unavailable",
                          fmt::format("The Recycle Bin is disabled for {}", root), usage.required_bytes};
  }
  // A selection that fills the limit exactly still passes: with a limit of 1000 bytes, 1000 are
  // accepted and 1001 refused. Without a limit nothing is compared.
  if (usage.limit_bytes && usage.required_bytes > *usage.limit_bytes) {
    return RecycleRefusal{
        root, "recycle_capacity",
        fmt::format("The selected items require {} bytes, exceeding the configured Recycle Bin "
                    "limit of {} bytes",
                    usage.required_bytes, *usage.limit_bytes),
        usage.required_bytes};
  }
  return std::nullopt;
}

// One delete reads the mount table once and looks for each volume's trash
// once: a thousand selected files are not a thousand lookups of the same
// thing. The policy file is still read for every source.
RecycleBinSystem looked_up_once(const RecycleBinSystem& system) {
  using Mounts = Result<std::vector<platform::MountEntry>>;
  RecycleBinSystem once = system;
  // std::function copies its callable, so the remembered result sits behind a shared pointer that
  // the copies have in common. A failed read is remembered too and not tried again.
  once.mounts = [read = system.mounts, mounts = std::make_shared<std::optional<Mounts>>()]() {
    if (!*mounts) *mounts = read();
    return **mounts;
  };
  once.usable_trash = [find = system.usable_trash,
                       found = std::make_shared<std::map<std::string, Result<void>>>()](
                          const platform::ItemVolume& volume) {
    auto known = found->find(volume.mount.mount_point);
    if (known == found->end()) known = found->emplace(volume.mount.mount_point, find(volume)).first;
    return known->second;
  };
  return once;
}

// Holds the state of one delete. The counters are not reset, so one object serves one run(). The
// request is kept by reference and the sources as a view, so both must outlive it.
class DeleteRun {
 public:
  DeleteRun(const DeleteRequest& request, std::span<const std::string> sources)
      : request_(request),
        sources_(sources),
        recycle_bin_(looked_up_once(request.recycle_bin)),
        trace_(request.control,
               delete_preparation_event_sink(request.app, request.op_id, request.health),
               request.registry.clock()) {}

  Result<FileOperationOutcome> run() {
    auto counted = run_delete_preparation_step(&trace_, DeletePreparationStep::Counting, [&] {
      return enumerate_delete_tree(request_.app, sources_, request_.op_id, request_.control,
                                   request_.registry.clock(),
                                   request_.permanent ? &walked_ : nullptr);
    });
    if (!counted) {
      if (is_preparation_cancelled(counted.error())) return make_cancelled_result();
      return fail(std::move(counted).error());
    }
    tally_ = std::move(*counted);
    trace_.set_totals(tally_.items_total, tally_.bytes_total);
    if (record_cancel_observed(trace_)) return make_cancelled_result();
    if (request_.permanent) return delete_permanently();

    const std::optional<RecycleRefusal> refusal = check_recycle_bin();
    // Has to come before the refusal is looked at: a cancelled check returns no refusal, which
    // would otherwise read as leave to move the items to the Trash.
    if (record_cancel_observed(trace_)) return make_cancelled_result();
    if (refusal) return ask_before_deleting_permanently(*refusal);
    return move_to_trash();
  }

 private:
  // Asked for at once, the delete takes the lists the counting walk has
  // just made; after the Recycle Bin prompt, which may have waited long,
  // the trees are walked again.
  Result<FileOperationOutcome> delete_permanently() {
    return run_permanent_delete({.app = request_.app,
                                 .registry = request_.registry,
                                 .op_id = request_.op_id,
                                 .control = request_.control,
                                 .bytes_total = tally_.bytes_total,
                                 .items_total = tally_.items_total,
                                 .trace = &trace_,
                                 .walked = request_.permanent ? &walked_ : nullptr},
                                sources_);
  }

  // A volume whose lookup failed refuses at once; the others are compared
  // once every source has been added to its volume, by root text.
  std::optional<RecycleRefusal> check_recycle_bin() {
    std::map<std::string, RecycleVolumeUsage> volumes;
    for (std::size_t index = 0; index < sources_.size(); ++index) {
      if (record_cancel_observed(trace_)) return std::nullopt;
      const std::uint64_t bytes = tally_.sources[index].bytes;
      auto settings = query_recycle_bin_volume_settings(sources_[index], &trace_, recycle_bin_);
      if (!settings) {
        // The cancel is left to the check at the top of the next round, or to the one in run()
        // after the last source.
        if (is_preparation_cancelled(settings.error())) continue;
        return RecycleRefusal{sources_[index], "recycle_unavailable", settings.error().text(), bytes};
      }
      // The volume's settings come from its first source, and later ones only add their bytes. Two
      // sources of 600 and 500 bytes each fit a limit of 1000, but together need 1100 and are
      // refused.
      auto [usage, added] = volumes.try_emplace(settings->volume_root);
      if (added) {
        usage->second.limit_bytes = settings->capacity_limit_bytes;
        usage->second.disabled = settings->nuke_on_delete;
      }
      usage->second.required_bytes = saturating_add(usage->second.required_bytes, bytes);
    }
    for (const auto& [root, usage] : volumes) {
      if (auto refusal = volume_refusal(root, usage)) return refusal;
    }
    return std::nullopt;
  }

  Result<FileOperationOutcome> ask_before_deleting_permanently(const RecycleRefusal& refusal) {
    records::OpPromptPayload question{
        .op_id = request_.op_id,
        .operation = std::string(kDeleteWord),
        .item_name = refusal.item,
        .error = refusal.message,
        .choices = {"delete_permanently", "abort"},
        .prompt_kind = refusal.reason,
        .reason_code = refusal.reason,
        .required_bytes = refusal.required_bytes};
    if (!sources_.empty()) question.source_path = sources_.front();
    auto answer = request_.registry.request_operation_prompt(request_.app, request_.op_id,
                                                             std::move(question), true);
    // A prompt that ends without an answer counts as abort, so this path deletes nothing for good
    // without an explicit choice.
    if (!answer || answer->choice == PromptChoice::Abort) return make_cancelled_result();
    if (answer->choice != PromptChoice::DeletePermanently)
      return fail_text(ErrorKind::Invalid, std::string(kInvalidSafetyAnswer));
    // The cancel may have come while the question was open, so it is looked for once more before
    // the delete for good starts.
    if (record_cancel_observed(trace_)) return make_cancelled_result();
    return delete_permanently();
  }

  // Handles the sources in order, repeating one until it succeeds, is skipped or ends the run.
  // With sources of 3 and 5 items, the second starts with files_before at 3 of a total of 8, so
  // progress runs on across sources.
  Result<FileOperationOutcome> move_to_trash() {
    for (std::size_t index = 0; index < sources_.size(); ++index) {
      const DeleteSourceCount& count = tally_.sources[index];
      for (;;) {
        // Inside the retry loop, so a cancel also stops a source that is being tried again.
        if (request_.control.cancelled().load()) return interrupted();
        const ShellOperationOutcome item = TX_TRY(run_shell_file_operation(
            {.app = request_.app,
             .registry = request_.registry,
             .operation = std::string(kDeleteWord),
             .source = sources_[index],
             .op_id = request_.op_id,
             .control = request_.control,
             .bytes_total = tally_.bytes_total,
             .files_total = tally_.items_total,
             .bytes_before = bytes_done_,
             .files_before = items_done_,
             .item_bytes = count.bytes,
             .item_count = count.items,
             .diagnostics = &trace_}));
        if (item.cancelled) return interrupted();
        if (item.failed == 0 && item.failures.empty()) {
          processed_ = saturating_add(processed_, item.processed);
          break;
        }
        // Recorded before the user is asked, so the failure is in the summary if the answer is
        // skip or abort.
        merge_item_failures(failures_, item.failures);
        failed_total_ = saturating_add(failed_total_, item.failed);
        // After an earlier skip_all, failures are still counted but no longer asked about.
        if (skip_all_) break;
        // A failed count can come without any failure text; the prompt then gets a general one for
        // the source.
        const FailureText shown =
            item.failures.empty()
                ? FailureText::of_item(item_name_of(sources_[index]), "Delete did not complete cleanly")
                : item.failures.front();
        const PromptChoice choice =
            ask_about_failure(shown, item.failed_path.value_or(sources_[index]));
        if (choice == PromptChoice::Retry) {
          // A retry takes this failure out again, so that a later success does not leave it in the
          // summary. The min keeps the unsigned total from wrapping below zero.
          remove_entries_sharing_prefix(failures_, shown);
          failed_total_ -= std::min(failed_total_, item.failed);
          continue;
        }
        if (choice == PromptChoice::SkipAll) skip_all_ = true;
        if (choice == PromptChoice::Skip || choice == PromptChoice::SkipAll) break;
        return summary(true);
      }
      // Skipped sources are added as well, so the next source's progress starts after them. A
      // source counts as at least one item.
      items_done_ = saturating_add(items_done_, std::max<std::uint64_t>(count.items, 1));
      bytes_done_ = saturating_add(bytes_done_, count.bytes);
    }
    if (failed_total_ == 0) {
      return FileOperationOutcome{.success = true,
                                  .message = fmt::format("Deleted {} item(s)", processed_),
                                  .files_processed = processed_};
    }
    return summary(false);
  }

  PromptChoice ask_about_failure(const FailureText& shown, const std::string& source_path) {
    records::OpPromptPayload question{.op_id = request_.op_id,
                                      .operation = std::string(kDeleteWord),
                                      .item_name = shown.item_key(),
                                      .error = shown.error_part(),
                                      .choices = {"retry", "skip", "skip_all", "abort"},
                                      .source_path = source_path};
    // Only an in-use error leads to the search for the processes holding the file; it also changes
    // the kind of prompt.
    if (is_in_use_error_text(question.error)) {
      question.prompt_kind = "sharing_violation";
      question.reason_code = "sharing_violation";
      question.locking_processes = list_locking_processes(request_.op_id, source_path);
    }
    auto answer = request_.registry.request_operation_prompt(request_.app, request_.op_id,
                                                             std::move(question), true);
    return answer ? answer->choice : PromptChoice::Abort;
  }

  // Keeps the counts and failures gathered so far, whereas a cancel before the Trash loop starts
  // goes through make_cancelled_result().
  FileOperationOutcome interrupted() const {
    FileOperationOutcome outcome = summary(true);
    outcome.message = "Operation cancelled by user";
    return outcome;
  }

  FileOperationOutcome summary(bool cancelled) const {
    std::vector<std::string> texts = failure_texts(failures_);
    std::string message = format_delete_summary("Delete", processed_, texts);
    return {.success = false,
            .message = std::move(message),
            .files_processed = processed_,
            .files_failed = failed_total_,
            .partial_success = processed_ > 0,
            .failed_items = std::move(texts),
            .user_cancelled = cancelled};
  }

  const DeleteRequest& request_;
  std::span<const std::string> sources_;
  RecycleBinSystem recycle_bin_;
  // Its summary record is written when the run ends, however it ends.
  DeletePreparationTrace trace_;
  DeleteTally tally_;
  std::vector<PermanentDeleteList> walked_;  // made by the counting walk of a delete for good
  // Counted from the tally for progress, skipped sources included; processed_ adds up what the
  // shell operation reported and is what the outcome shows.
  std::uint64_t items_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t failed_total_ = 0;
  FailureList failures_;
  bool skip_all_ = false;
};

}  // namespace

Result<FileOperationOutcome> run_delete_operation(const DeleteRequest& request,
                                                  std::span<const std::string> sources) {
  // Checked before DeleteRun exists, since its trace writes a record even for a run that does
  // nothing.
  if (request.control.cancelled().load()) return make_cancelled_result();
  // The desktop system's engine needed its component library set up on the
  // thread first; our engine needs nothing, so that step and its failure
  // text have no form here.
  DeleteRun run(request, sources);
  return run.run();
}

}  // namespace tx::fileops
