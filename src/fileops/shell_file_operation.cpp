/*
 * Runs one copy, move, delete or duplicate through the item operation engine and turns the result
 * into an outcome. The set-up makes the engine, checks the operation, fills the progress state,
 * attaches the sink, binds the source and queues it; an admission is then held just for the
 * performing. Afterwards the engine's return code, the sink's finish code and failures, the abort
 * flag and a look at the disk are combined. Three kinds of ending stay apart throughout: an error
 * for the caller's whole operation, a failure outcome for the item, and a cancelled outcome.
 */
#include "fileops/shell_file_operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fileops/item_operation_engine.h"
#include "fileops/locking_processes.h"
#include "fileops/path_parts.h"
#include "fileops/shell_error_text.h"
#include "fileops/shell_operation_setup.h"
#include "fileops/shell_progress_sink.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::fileops {
namespace {

// Has no sentence of its own, so an unknown operation is reported as "Windows error 0x80070057".
constexpr std::uint32_t kInvalidArgument = 0x80070057;
// Both written into the note and searched for, which keeps a text from getting its holders twice.
constexpr std::string_view kUsedBy = "Used by:";

ShellOperationOutcome cancelled_outcome() { return {.cancelled = true}; }

// Matches exactly, case included. An unknown word gives none here and becomes a failure of the
// item only when the work is queued.
std::optional<ItemOperation> operation_of(std::string_view name) {
  if (name == "copy") return ItemOperation::Copy;
  if (name == "move") return ItemOperation::Move;
  if (name == "delete") return ItemOperation::Delete;
  if (name == "duplicate") return ItemOperation::Duplicate;
  return std::nullopt;
}


// A step's cancel ends the run as cancelled; its other errors stay errors.
template <class T>
Result<std::optional<T>> settle_step(Result<T> step) {
  // Two layers for the caller: TX_TRY passes a real error on, while an empty optional inside a
  // successful result means cancelled.
  if (step) return std::optional<T>(std::move(*step));
  if (is_preparation_cancelled(step.error())) return std::optional<T>();
  return fail(std::move(step.error()));
}

// The engine, attached to its sink for as long as this lives.
class AdvisedEngine {
 public:
  AdvisedEngine(ItemOperationEngine& engine, ShellProgressSink& sink) : engine_(engine) {
    engine_.advise(sink);
  }
  // Detaches on every way out, early returns included. The engine and the sink must both outlive
  // this object.
  ~AdvisedEngine() { engine_.unadvise(); }
  // A copy would detach the same engine a second time.
  AdvisedEngine(const AdvisedEngine&) = delete;
  AdvisedEngine& operator=(const AdvisedEngine&) = delete;

 private:
  ItemOperationEngine& engine_;
};

// Answers outcomes for one request and picks the path whose holders are looked up. It keeps a
// reference to the request, which must outlive it; an item count of 0 is taken as 1, so an outcome
// never reports zero items.
class Run {
 public:
  explicit Run(const ShellOperationRequest& request)
      : request_(request),
        item_count_(std::max<std::uint64_t>(request.item_count, 1)),
        item_name_(item_name_of(request.source)) {}

  // The failure outcome for `path` with the text of a code.
  ShellOperationOutcome failure_for(const std::string& path, const ItemResult& result) const {
    // The lookup uses the path passed in, which may be a destination folder, while the text keeps
    // the name of the source.
    FailureList failures{FailureText::of_item(item_name_, result.describe())};
    annotate_in_use_failures(path, failures);
    return failure_outcome(std::move(failures), path);
  }

  // The full item count is reported as failed, even when the list holds a single failure.
  ShellOperationOutcome failure_outcome(FailureList failures, std::string path) const {
    return {.failures = std::move(failures), .failed_path = std::move(path), .failed = item_count_};
  }

  ShellOperationOutcome success() const { return {.processed = item_count_}; }

  // Whose holders an in-use failure names: the destination item's when the
  // destination was the one in use, else the failed item's (a file held
  // inside a folder moved whole is named by its own path; holders are found
  // by file, not by the folder they are in).
  void annotate_for_operation(std::optional<std::uint32_t> code, FailureList& failures,
                              const std::string& failed_path) const {
    // The code is known only when performing itself failed. Failures kept by the sink arrive as
    // text alone, so the opening words of the DestinationInUse sentence are searched for as well.
    const bool destination_held =
        code == code_value(ShellErrorCode::DestinationInUse) ||
        std::ranges::any_of(failures, [](const FailureText& failure) {
          return failure.error_contains("Destination item is in use");
        });
    std::string path = failed_path;
    if (destination_held) {
      // When no destination can be worked out, the failed item's path is kept.
      if (auto destination = destination_item()) path = std::move(*destination);
    }
    annotate_in_use_failures(path, failures);
  }

  const std::string& item_name() const { return item_name_; }
  std::uint64_t item_count() const { return item_count_; }

 private:
  // The path the item would have at its destination. With source /a/x.txt and target /b, a move
  // gives /b/x.txt and a copy named y.txt gives /b/y.txt; a duplicate with target z.txt gives
  // /a/z.txt.
  std::optional<std::string> destination_item() const {
    const ShellOperationRequest& r = request_;
    if (!r.target) return std::nullopt;
    if (r.operation == "duplicate") {
      const auto parent = parent_folder(r.source);
      if (!parent) return std::nullopt;
      return join_path(*parent, *r.target);
    }
    const auto name = r.operation == "copy" && r.copy_name ? r.copy_name : final_component(r.source);
    if (!name || (r.operation != "copy" && r.operation != "move")) return std::nullopt;
    return join_path(*r.target, *name);
  }

  const ShellOperationRequest& request_;
  std::uint64_t item_count_;
  std::string item_name_;
};

// What step 8 queues, or how the run ends before anything was queued.
struct Queueing {
  // A successful queue_item sets exactly one of the two, so the caller may use the item once it
  // has seen that there is no outcome.
  std::optional<QueuedItem> item;
  std::optional<ShellOperationOutcome> outcome;
};

// Decides what the engine gets without queueing it. A missing argument is an error that ends the
// caller's whole operation; an unknown operation or an unusable destination folder is an outcome
// for this item.
Result<Queueing> queue_item(const ShellOperationRequest& request, const Run& run,
                            std::optional<ItemOperation> operation, const ShellItem& source) {
  QueuedItem queued{.source = source, .work_bytes = request.item_bytes};
  // None means the folder is usable. Otherwise the outcome's failed path is the folder, not the
  // source.
  const auto destination_folder = [&](const std::string& folder) -> std::optional<ShellOperationOutcome> {
    auto item = create_shell_item_for_folder(folder);
    if (item) return std::nullopt;
    return run.failure_for(folder, item_result_of(item.error()));
  };
  if (!operation) return Queueing{{}, run.failure_for(request.source, {kInvalidArgument, {}})};
  queued.operation = *operation;
  switch (*operation) {
    case ItemOperation::Copy:
    case ItemOperation::Move:
      if (!request.target) {
        return fail_text(ErrorKind::Invalid, *operation == ItemOperation::Copy
                                                 ? "Missing destination for copy"
                                                 : "Missing destination for move");
      }
      if (auto failed = destination_folder(*request.target)) return Queueing{{}, std::move(failed)};
      queued.folder = *request.target;
      // A move never takes copy_name; new_name stays unset for it.
      if (*operation == ItemOperation::Copy) queued.new_name = request.copy_name;
      break;
    case ItemOperation::Duplicate: {
      const auto parent = parent_folder(request.source);
      if (!parent) return fail_text(ErrorKind::Invalid, "Cannot get parent directory");
      if (auto failed = destination_folder(*parent)) return Queueing{{}, std::move(failed)};
      if (!request.target) return fail_text(ErrorKind::Invalid, "Missing destination name for duplicate");
      queued.folder = *parent;
      // For a duplicate the target is a bare name, and the folder comes from the source.
      queued.new_name = request.target;
      break;
    }
    case ItemOperation::Delete:
      break;
  }
  return Queueing{std::move(queued), {}};
}

}  // namespace

void annotate_in_use_failures(std::string_view path, FailureList& failures) {
  std::vector<std::string> labels;
  // The lookup comes before any text is examined, so each call pays for it even if no failure
  // speaks of an item in use.
  for (const FoundLockingProcess& found : find_locking_processes(kDiagnosticOperationId, path)) {
    labels.push_back(fmt::format("{} (PID {})", found.record.name, found.record.pid));
  }
  if (labels.empty()) return;
  // One holder gives a blank line and then "Used by: vim (PID 4312)"; several are separated by
  // commas.
  const std::string note = fmt::format("\n\n{} {}", kUsedBy, fmt::join(labels, ", "));
  for (FailureText& failure : failures) {
    const std::string text = failure.text();
    // This phrase is common to the SharingViolation, SourceInUse and DestinationInUse sentences,
    // so rewording one of them would silently drop its note.
    if (text.find("is in use by another program") != std::string::npos &&
        text.find(kUsedBy) == std::string::npos) {
      failure.append_to_error(note);
    }
  }
}

Result<ShellOperationOutcome> run_shell_file_operation(const ShellOperationRequest& request) {
  const Run run(request);
  DeletePreparationTrace* trace = request.diagnostics;
  const auto operation = operation_of(request.operation);

  // 1. The engine.
  auto made = TX_TRY(settle_step(run_delete_preparation_step(
      trace, DeletePreparationStep::ShellActivation,
      [] { return Result<std::shared_ptr<ItemOperationEngine>>(std::make_shared<ItemOperationEngine>()); })));
  if (!made) return cancelled_outcome();
  ItemOperationEngine& engine = **made;

  // 2. The operation's own check.
  if (!TX_TRY(settle_step(run_delete_preparation_step(trace, DeletePreparationStep::ShellSetup, [&] {
        // The false means that the Trash is used, so a delete always needs the window "main" here.
        auto configured = configure_file_operation(request.operation, false, request.app);
        return configured ? Result<bool>(true) : Result<bool>(fail(std::move(configured.error())));
      })))) {
    return cancelled_outcome();
  }

  // 3, 4, 5. The sink's state and the first report of the item.
  ShellProgressState state(request.app, request.op_id, request.operation, request.control);
  // Totals and the item's size are kept at 1 or more; bytes_total is passed on as given and may be
  // 0.
  state.files_total.store(std::max<std::uint64_t>(request.files_total, 1));
  state.files_base.store(request.files_before);
  state.bytes_total.store(request.bytes_total);
  // The running count and its base start from the same bytes_before, so work done ahead of this
  // item is already included.
  state.bytes_copied.store(request.bytes_before);
  state.bytes_base.store(request.bytes_before);
  state.item_bytes.store(std::max<std::uint64_t>(request.item_bytes, 1));
  if (trace == nullptr) {
    set_progress_current_item(state, run.item_name());
  } else {
    // A traced run only stores the name; set_progress_current_item is called just for runs without
    // a trace.
    state.current_item = run.item_name();
  }
  // Declared after the state and before the attachment. Destruction runs in reverse, so the engine
  // lets go of the sink before the sink and then its state disappear.
  ShellProgressSink sink(state);

  // 6. Attach the sink.
  std::optional<AdvisedEngine> advised;
  // The attachment is built inside the step; if the step ends without running it, the optional
  // stays empty and there is nothing to detach.
  if (!TX_TRY(settle_step(run_delete_preparation_step(trace, DeletePreparationStep::ShellAdvice, [&] {
        advised.emplace(engine, sink);
        return Result<bool>(true);
      })))) {
    return cancelled_outcome();
  }

  // 7. The source's item.
  auto source = run_delete_preparation_step(trace, DeletePreparationStep::ShellBinding, [&] {
    return operation == ItemOperation::Delete ? create_shell_item_for_delete(request.source)
                                              : create_shell_item_from_path(request.source);
  });
  // Handled without settle_step, because a source that cannot be bound is a failure of the item
  // and must not end the caller's operation.
  if (!source) {
    if (is_preparation_cancelled(source.error())) return cancelled_outcome();
    return run.failure_for(request.source, item_result_of(source.error()));
  }

  // 8. Queue the work.
  Queueing queueing = TX_TRY(queue_item(request, run, operation, *source));
  if (queueing.outcome) return std::move(*queueing.outcome);
  // Queueing is a timed, cancellable step for a delete only.
  if (operation == ItemOperation::Delete) {
    if (!TX_TRY(settle_step(run_delete_preparation_step(trace, DeletePreparationStep::ShellQueue, [&] {
          engine.queue(std::move(*queueing.item));
          return Result<bool>(true);
        })))) {
      return cancelled_outcome();
    }
  } else {
    engine.queue(std::move(*queueing.item));
  }
  // Last look for a cancel before the executing phase is announced.
  if (trace && record_cancel_observed(*trace)) return cancelled_outcome();

  // 9, 10, 11. Announce, admit, perform; the admission only while performing.
  operations::emit_operation_phase(request.app, request.op_id, request.operation,
                                   operations::OperationPhase::Executing);
  // Lives outside the block, so the code survives while the admission ends at the closing brace,
  // before any checking or holder lookup.
  std::uint32_t performed = 0;
  {
    auto admission = TX_TRY(operations::acquire_operation_admission(
        request.registry, request.op_id, request.operation, operations::OperationPhase::Executing));
    // Looked at again under the admission, since a cancel may have arrived while it was being
    // acquired.
    if (trace && record_cancel_observed(*trace)) return cancelled_outcome();
    performed = engine.perform_operations();
  }

  // 12. A run that did not go through.
  const bool cancelled = request.control.cancelled().load();
  // Only this code is reported on this path: the sink's failures are not collected and its finish
  // result is not waited for.
  if (performed != 0) {
    if (cancelled) return cancelled_outcome();
    FailureList failures{FailureText::of_item(run.item_name(), describe_shell_error_code(performed))};
    run.annotate_for_operation(performed, failures, request.source);
    return run.failure_outcome(std::move(failures), request.source);
  }

  // 13. What the sink kept, and what the engine does not report itself.
  const std::uint32_t finish = state.finish.wait_for_result();
  const bool aborted = engine.any_operations_aborted();
  FailureList failures;
  std::optional<std::string> first_path;
  // All messages are kept, but the path comes from the first failure that has one, which need not
  // be the first in the list.
  for (SinkFailure& failure : state.take_item_failures()) {
    if (!first_path && failure.path) first_path = failure.path;
    failures.push_back(std::move(failure.message));
  }
  // A delete or move is checked on disk even when the engine reported success; copy and duplicate
  // get no such check.
  if (operation == ItemOperation::Delete) {
    const std::string sources[] = {request.source};
    merge_item_failures(failures, collect_items_still_present(sources));
  } else if (operation == ItemOperation::Move) {
    const std::string sources[] = {request.source};
    merge_item_failures(failures, verify_move_sources(sources, request.target.value_or("")));
  }
  // A cancel outranks whatever was collected, and those failures are dropped.
  if (cancelled) return cancelled_outcome();
  // Success needs all three: no failure, a finish code that is not a failure, and no abort.
  if (failures.empty() && !is_failure_code(finish) && !aborted) return run.success();
  // A bad finish code or an abort may come without any item failure; one is made up here so that a
  // failure outcome always has a text.
  if (failures.empty()) {
    failures.push_back(FailureText::of_item(
        run.item_name(), is_failure_code(finish) ? describe_shell_error_code(finish)
                                                 : std::string(kStoppedBeforeCompletion)));
  }
  std::string path = first_path.value_or(request.source);
  // A delete has no destination, so its holders are looked up by the failed path directly.
  if (operation == ItemOperation::Delete) {
    annotate_in_use_failures(path, failures);
  } else {
    // No code is passed, as performing returned 0; a held destination is recognised by its text.
    run.annotate_for_operation(std::nullopt, failures, path);
  }
  return run.failure_outcome(std::move(failures), std::move(path));
}

}  // namespace tx::fileops
