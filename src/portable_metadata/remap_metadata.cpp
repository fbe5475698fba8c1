/*
 * Carries the assignments of an item and of what lies below it from its old path to its new one.
 * The rows are collected under a write lock on the source store, written at the destination and
 * then, unless the source is kept, deleted from the source. One root needs a single transaction;
 * two roots need one per store, with the destination committed first. The mutex in
 * MetadataRemapLock is held throughout, so callers must share one lock object for remaps to
 * exclude each other.
 */
#include "portable_metadata/remap_metadata.h"

#include "portable_metadata/journal_operations.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/transfer_assignments.h"
#include "portable_metadata/transfer_definitions.h"
#include "portable_metadata/transfer_reads.h"

namespace tx::portable_metadata {

Result<std::uint64_t> remap_item_metadata(MetadataRemapLock& lock, const RemapRequest& request) {
  if (!request.transfer_labels && !request.transfer_tags) return 0;
  // Released on every way out, an exception included; the transactions
  // below are rolled back before it, in reverse order of their opening.
  const std::lock_guard remapping(lock.mutex);
  // Two spellings with the same key are one place, and going on would write the rows and then
  // delete them at that same place.
  if (normalize_path_key(request.old_item_path) == normalize_path_key(request.new_item_path)) return 0;
  const auto source_prefix = TX_TRY(managed_relative_key(request.root_path, request.old_item_path));
  if (!metadata_store_file_exists(request.root_path)) {
    return fail_text(ErrorKind::NotFound, std::string(kRemapSourceUnavailable));
  }
  auto source = TX_TRY(open_metadata_store(request.root_path));
  // The write lock comes before the read, so the rows collected here cannot be changed by another
  // connection before they are deleted.
  auto source_writing = TX_TRY(platform::SqliteTransaction::begin(source, "BEGIN IMMEDIATE"));
  const auto assignments = TX_TRY(collect_subtree_assignments(source, source_prefix));
  // Tested before the destination is looked at, so an item without metadata can go to an unmanaged
  // folder without an error.
  if (assignments.empty()) return 0;
  if (!request.destination_root_path) {
    return fail_text(ErrorKind::Invalid, std::string(kRemapDestinationNotManaged));
  }
  const auto& destination_root = *request.destination_root_path;
  const auto destination_prefix = TX_TRY(managed_relative_key(destination_root, request.new_item_path));
  const auto approvals = approved_conflicts_for_roots(request.approved_conflicts, request.root_path, destination_root);
  const IdMap no_ids;
  // Not const, because the id maps are replaced once an import has run. Until then they are empty,
  // which suits a transfer within one store.
  AssignmentTransfer transfer{.source_prefix = source_prefix,
                              .destination_prefix = destination_prefix,
                              .label_ids = &no_ids,
                              .tag_ids = &no_ids,
                              .transfer_labels = request.transfer_labels,
                              .transfer_tags = request.transfer_tags,
                              .policy = request.policy,
                              .approvals = &approvals};

  // One store must use the transaction already open: a second BEGIN IMMEDIATE on the same database
  // would be blocked by the first.
  if (normalize_path_key(request.root_path) == normalize_path_key(destination_root)) {
    const auto waiting = TX_TRY(transfer_assignments(source, assignments, transfer));
    if (!request.keep_source) {
      TX_TRY(delete_source_assignments(source, assignments, request.transfer_labels, request.transfer_tags));
    }
    TX_TRY(source_writing.commit());
    return waiting;
  }

  if (!metadata_store_file_exists(destination_root)) {
    return fail_text(ErrorKind::NotFound, std::string(kRemapDestinationUnavailable));
  }
  auto destination = TX_TRY(open_metadata_store(destination_root));
  std::uint64_t waiting = 0;
  {
    auto destination_writing = TX_TRY(platform::SqliteTransaction::begin(destination, "BEGIN IMMEDIATE"));
    const auto maps = TX_TRY(import_transfer_definitions(source, destination, request.root_path, assignments,
                                                         request.transfer_labels, request.transfer_tags));
    // maps ends with this block, so transfer must not be used after it.
    transfer.label_ids = &maps.labels;
    transfer.tag_ids = &maps.tags;
    waiting = TX_TRY(transfer_assignments(destination, assignments, transfer));
    TX_TRY(destination_writing.commit());
  }
  // From here a failure leaves the carried rows at both places, never at neither.
  if (!request.keep_source) {
    TX_TRY(delete_source_assignments(source, assignments, request.transfer_labels, request.transfer_tags));
  }
  TX_TRY(source_writing.commit());
  return waiting;
}

}  // namespace tx::portable_metadata
