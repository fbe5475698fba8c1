/*
 * Writes the saved assignments of one journaled request into a destination store, taking the
 * definitions from the journal instead of the live source store. recover_journal_operation reads
 * the journal row, narrows the assignments to the chosen paths and checks them against the
 * recorded outcome and the disk before it takes a write lock. Within one root,
 * check_saved_definitions_in_place then compares the saved definitions with the store; for another
 * root, open_scratch_store has rebuilt them in memory as the source of an import. Both ways end in
 * one transfer and one commit.
 */
#include "portable_metadata/recover_operation.h"

#include <sys/stat.h>

#include <algorithm>

#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/retire_omitted.h"
#include "portable_metadata/tags.h"
#include "portable_metadata/transfer_assignments.h"
#include "portable_metadata/transfer_definitions.h"
#include "portable_metadata/transfer_reads.h"

namespace tx::portable_metadata {

namespace {

constexpr int kScratchBusyTimeoutMs = 5000;

// Refusals carry the kind Other, while a missing receipt, snapshot or destination store is
// reported as NotFound, so the two can be told apart.
std::unexpected<Error> recovery_refusal(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// The result points into the list, or is null when no entry has the id, so it holds only while
// that vector lives unchanged.
template <class T>
const T* find_definition(const std::vector<T>& list, std::string_view id) {
  const auto found = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.id == id; });
  return found == list.end() ? nullptr : &*found;
}

// Sorting by id keeps the order of the catalog out of the comparison: the same two labels listed
// as b, a or as a, b give equal arrays.
json::Value workflow_labels_value(const std::vector<LabelDefinition>& catalog, std::string_view workflow_id) {
  auto labels = labels_of_workflow(catalog, workflow_id);
  std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  auto value = json::Value::array();
  for (const auto& label : labels) value.push_back(label_definition_to_json_value(label));
  return value;
}

// Links followed: the item that receives metadata is what the link names.
bool item_exists(const std::string& path) {
  // A stat failure of whatever cause counts as absent, a denied folder on the way included, so
  // recovery refuses when it cannot tell.
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// An empty rest names the item itself, and a slash is added only where none ends the item: /d with
// x gives /d/x, / with x gives /x, /d with nothing stays /d.
std::string join_below(std::string_view item, std::string_view rest) {
  std::string path(item);
  if (rest.empty()) return path;
  if (path.empty() || path.back() != '/') path += '/';
  path += rest;
  return path;
}

// Rebuilds the journaled workflows, labels and tags in a private database that
// import_transfer_definitions can read like a source store. The data lasts only as long as the
// returned connection.
Result<platform::SqliteConnection> open_scratch_store(const Snapshot& saved) {
  // A plain in-memory name: the connection never takes URI file names.
  auto scratch = TX_TRY(platform::SqliteConnection::open(":memory:", platform::SqliteAccess::ReadWriteCreate,
                                                         kScratchBusyTimeoutMs));
  TX_TRY(ensure_metadata_schema(scratch));
  // Clears rows the schema step may have put in, so the definitions found here are the journaled
  // ones and their ids cannot clash with others on insert.
  TX_TRY(scratch.execute("DELETE FROM labels; DELETE FROM label_workflows; DELETE FROM tags;"));
  auto workflow = TX_TRY(scratch.prepare("INSERT INTO label_workflows(id,name,sort_order) VALUES(?1,?2,?3)"));
  for (const auto& entry : saved.workflows) {
    workflow.bind(1, entry.id).bind(2, entry.name).bind(3, entry.sort_order);
    TX_TRY(workflow.run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // pass depends on this.
    workflow.reset();
  }
  auto label = TX_TRY(scratch.prepare(
      "INSERT INTO labels(id,workflow_id,name,color,description,sort_order,shortcut,next_label_id,terminal) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  for (const auto& entry : saved.labels) {
    label.bind(1, entry.id).bind(2, entry.workflow_id).bind(3, entry.name).bind(4, entry.color);
    label.bind(5, entry.description).bind(6, entry.sort_order).bind(7, entry.shortcut).bind(8, entry.next_label_id);
    label.bind(9, std::int64_t{entry.terminal ? 1 : 0});
    TX_TRY(label.run());
    label.reset();
  }
  auto tag = TX_TRY(scratch.prepare("INSERT INTO tags(id,name,slug,color) VALUES(?1,?2,?3,?4)"));
  for (const auto& entry : saved.tags) {
    tag.bind(1, entry.id).bind(2, entry.name).bind(3, entry.slug).bind(4, entry.color);
    TX_TRY(tag.run());
    tag.reset();
  }
  return scratch;
}

}  // namespace

// Loads the three current catalogs once, then looks up each id the selection uses in both the
// snapshot and the catalogs. An id absent from the snapshot and one absent from the store give
// different refusals. A kind that is not being transferred is not checked.
Result<void> check_saved_definitions_in_place(platform::SqliteConnection& store, const Snapshot& saved,
                                              const std::vector<Assignment>& selection, bool transfer_labels,
                                              bool transfer_tags) {
  const auto current_labels = TX_TRY(list_labels(store));
  const auto current_workflows = TX_TRY(read_label_workflows(store));
  const auto current_tags = TX_TRY(read_tag_catalog(store));
  // Labels often share a workflow; this set lets each workflow be compared once per call.
  IdSet workflows_checked;
  const auto check_label = [&](const std::string& id) -> Result<void> {
    const auto* journaled = find_definition(saved.labels, id);
    if (journaled == nullptr) return recovery_refusal(kSavedLabelMissing);
    const auto* present = find_definition(current_labels, id);
    if (present == nullptr) return recovery_refusal(kSavedLabelGone);
    // Equality is that of the JSON values, so a difference in any field they carry, not just in
    // the id, refuses the recovery.
    if (label_definition_to_json_value(*journaled) != label_definition_to_json_value(*present)) {
      return recovery_refusal(kSavedLabelChanged);
    }
    const std::string workflow_id(workflow_of_label(*journaled));
    // A workflow already in the set has passed, since a failed check ends the whole call. With
    // labels A and B both in W, B is still compared itself but W is not compared again.
    if (!workflows_checked.insert(workflow_id).second) return {};
    const auto* journaled_workflow = find_definition(saved.workflows, workflow_id);
    if (journaled_workflow == nullptr) return recovery_refusal(kSavedWorkflowMissing);
    const auto* present_workflow = find_definition(current_workflows, workflow_id);
    if (present_workflow == nullptr) return recovery_refusal(kSavedWorkflowGone);
    // Compares the workflow and its full set of labels, the unselected ones too, so a label added
    // to or removed from it since journaling also refuses.
    if (label_workflow_to_json_value(*journaled_workflow) != label_workflow_to_json_value(*present_workflow) ||
        workflow_labels_value(saved.labels, workflow_id) != workflow_labels_value(current_labels, workflow_id)) {
      return recovery_refusal(kSavedWorkflowChanged);
    }
    return {};
  };
  for (const auto& assignment : selection) {
    if (transfer_labels) {
      if (assignment.label) TX_TRY(check_label(*assignment.label));
      // Conflicts hold label ids as well, and they are written to the destination too, so they
      // need the same check as the assigned label.
      for (const auto& id : assignment.conflicts) TX_TRY(check_label(id));
    }
    if (transfer_tags) {
      for (const auto& id : assignment.tags) {
        const auto* journaled = find_definition(saved.tags, id);
        if (journaled == nullptr) return recovery_refusal(kSavedTagMissing);
        const auto* present = find_definition(current_tags, id);
        if (present == nullptr) return recovery_refusal(kSavedTagGone);
        if (tag_definition_to_json_value(*journaled) != tag_definition_to_json_value(*present)) {
          return recovery_refusal(kSavedTagChanged);
        }
      }
    }
  }
  return {};
}

Result<std::uint64_t> recover_journal_operation(const std::filesystem::path& journal, const RecoveryRequest& request) {
  if (!request.reviewed) return recovery_refusal(kReviewFirst);
  if (!request.transfer_labels && !request.transfer_tags) return recovery_refusal(kSelectMetadata);
  TX_TRY(require_journal_file(journal));
  std::vector<Snapshot> snapshots;
  std::optional<std::string> outcome_text;
  {
    // The inner block ends the use of the journal before any store is opened; only the parsed
    // snapshots and the outcome text outlive it.
    auto connection = TX_TRY(open_metadata_journal(journal));
    auto record = TX_TRY(read_operation_record(connection, request.operation_id));
    if (!record) return fail_text(ErrorKind::NotFound, std::string(kReceiptNotFound));
    snapshots = TX_TRY(parse_snapshot_list(record->snapshot));
    outcome_text = std::move(record->file_outcome);
  }
  // The index counts from zero: with three snapshots 0 to 2 are accepted and 3 is NotFound.
  if (request.index >= snapshots.size()) return fail_text(ErrorKind::NotFound, std::string(kRecoveryItemNotFound));
  const auto& saved = snapshots[request.index];
  const auto& journaled = saved.request;

  std::vector<Assignment> selection;
  if (!request.selected_paths) {
    selection = saved.assignments;
  } else {
    const auto& paths = *request.selected_paths;
    IdSet saved_paths;
    for (const auto& assignment : saved.assignments) saved_paths.insert(assignment.path);
    const auto known = [&](const std::string& path) { return saved_paths.contains(path); };
    // all_of is true for an empty range, so an empty list needs its own test. It is refused,
    // unlike an absent list, which selects everything saved.
    if (paths.empty() || !std::all_of(paths.begin(), paths.end(), known)) {
      return recovery_refusal(kInvalidRecoverySelection);
    }
    selection = select_assignments_by_path(saved.assignments, paths);
  }

  // With a recorded outcome, each selected item must be confirmed by at least one completed
  // source, and a single unconfirmed item refuses the whole recovery. Without one this step is
  // skipped, and the caller's reviewed flag is what stands for the state of the files.
  if (outcome_text) {
    const auto outcome = TX_TRY(read_file_outcome(*outcome_text));
    std::vector<std::string> completed;
    completed.reserve(outcome.completed_sources.size());
    for (const auto& source : outcome.completed_sources) completed.push_back(normalize_path_key(source));
    const auto root_key = normalize_path_key(journaled.root_path);
    for (const auto& assignment : selection) {
      // An empty assignment path means the root itself. With root key /r, the path a/b becomes
      // /r/a/b and the empty path stays /r, without a trailing slash.
      const auto item_key = assignment.path.empty() ? root_key : root_key + "/" + assignment.path;
      const bool confirmed = std::any_of(completed.begin(), completed.end(),
                                         [&](const auto& source) { return is_in_subtree(source, item_key); });
      if (!confirmed) return recovery_refusal(kOutcomeDoesNotConfirm);
    }
  }

  const auto& destination_item =
      request.destination_item_path ? *request.destination_item_path : journaled.destination_path;
  if (!item_exists(destination_item)) return recovery_refusal(kDestinationItemUnavailable);
  if (!metadata_store_file_exists(request.destination_root_path)) {
    return fail_text(ErrorKind::NotFound, std::string(kRecoveryDestinationUnavailable));
  }
  const auto source_prefix = TX_TRY(managed_relative_key(journaled.root_path, journaled.source_path));
  const auto destination_prefix = TX_TRY(managed_relative_key(request.destination_root_path, destination_item));
  for (const auto& assignment : selection) {
    if (!assignment.path.starts_with(source_prefix)) return recovery_refusal(kAssignmentOutsideSelection);
    std::string_view rest(assignment.path);
    // With prefix docs, the path docs/x/y leaves /x/y, and the loop drops the slash so that x/y is
    // looked up below the destination item. A path equal to the prefix leaves nothing, which
    // stands for the destination item itself.
    rest.remove_prefix(source_prefix.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (!item_exists(join_below(destination_item, rest))) return recovery_refusal(kDestinationSubItemUnavailable);
  }

  auto scratch = TX_TRY(open_scratch_store(saved));
  auto destination = TX_TRY(open_metadata_store(request.destination_root_path));
  // Taking SQLite's write lock at the start keeps other connections from changing definitions
  // between the check or import below and the commit.
  auto writing = TX_TRY(platform::SqliteTransaction::begin(destination, "BEGIN IMMEDIATE"));
  // Stays empty within one root, where the saved ids are written back as they are; the import
  // fills it when the destination has ids of its own.
  TransferIdMaps maps;
  if (normalize_path_key(journaled.root_path) == normalize_path_key(request.destination_root_path)) {
    TX_TRY(check_saved_definitions_in_place(destination, saved, selection, request.transfer_labels,
                                            request.transfer_tags));
  } else {
    maps = TX_TRY(import_transfer_definitions(scratch, destination, journaled.root_path, selection,
                                              request.transfer_labels, request.transfer_tags));
  }
  const std::vector<records::ApprovedLabelConflict> no_approvals;
  // The transfer holds pointers to maps and no_approvals, so both must outlive the call below.
  // Recovery brings no earlier approvals and uses the Review policy.
  const AssignmentTransfer transfer{.source_prefix = source_prefix,
                                    .destination_prefix = destination_prefix,
                                    .label_ids = &maps.labels,
                                    .tag_ids = &maps.tags,
                                    .transfer_labels = request.transfer_labels,
                                    .transfer_tags = request.transfer_tags,
                                    .policy = records::LabelConflictPolicy::Review,
                                    .approvals = &no_approvals};
  const auto waiting = TX_TRY(transfer_assignments(destination, selection, transfer));
  // Nothing written above is kept until this succeeds; an earlier error return leaves the
  // transaction uncommitted.
  TX_TRY(writing.commit());
  return waiting;
}

}  // namespace tx::portable_metadata
