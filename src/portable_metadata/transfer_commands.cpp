/*
 * Adapts three metadata calls to the functions that do the work. Each handler first copies its
 * arguments into locals, then hands the blocking pool a lambda that captures them by reference,
 * and replies once the awaited result is back. The references hold because the locals live in the
 * coroutine's frame, which stays in place while the handler is suspended; a body that outlived the
 * co_await would break that.
 */
#include "portable_metadata/transfer_commands.h"

#include "portable_metadata/journal_database.h"
#include "portable_metadata/recover_operation.h"
#include "portable_metadata/remap_metadata.h"
#include "portable_metadata/transfer_preview.h"

namespace tx::portable_metadata {
namespace {

using Approvals = std::vector<records::ApprovedLabelConflict>;

// The interface hands a preview's label conflicts back as approvals as they
// came. Those entries also name the two labels, which the strict approval
// record does not know: they are set aside here, and any other unknown key
// is still refused.
struct PreviewConflictsCodec {
  static void read(json::Reader& reader, Approvals& out) {
    json::Value entries = reader.read_value();
    // A value that is not an array passes through untouched, so the decode below judges it.
    if (entries.is_array()) {
      for (json::Value& entry : entries) {
        // Skipped rather than refused here: the entry stays in the array and meets the strict
        // decode with the rest.
        if (!entry.is_object()) continue;
        entry.erase("incomingLabel");
        entry.erase("destinationLabel");
      }
    }
    out = json::from_value<Approvals>(entries);
  }
  static void write(json::Writer& writer, const Approvals& value) { json::Codec<Approvals>::write(writer, value); }
};

}  // namespace

core::Task<void> handle_remap_item_metadata(core::Call call) {
  RemapRequest request;
  request.root_path = call.path_arg("rootPath");
  request.old_item_path = call.path_arg("oldItemPath");
  request.new_item_path = call.path_arg("newItemPath");
  request.keep_source = call.arg<bool>("keepSource");
  request.destination_root_path = call.optional_arg<std::string, json::PathCodec>("destinationRootPath");
  // An absent flag means the kind travels, so a call that names neither flag carries labels and
  // tags alike.
  request.transfer_labels = call.optional_arg<bool>("transferLabels").value_or(true);
  request.transfer_tags = call.optional_arg<bool>("transferTags").value_or(true);
  request.policy = call.optional_arg<records::LabelConflictPolicy>("labelConflictPolicy")
                       .value_or(records::LabelConflictPolicy::Review);
  request.approved_conflicts =
      call.optional_arg<Approvals, PreviewConflictsCodec>("approvedConflicts").value_or(Approvals{});
  // Bound by reference, so the body works on the state's own lock and not on a copy of it.
  auto& lock = call.state<MetadataRemapLock>();
  auto body = [&] { return remap_item_metadata(lock, request); };
  const auto waiting = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(waiting));
}

core::Task<void> handle_inspect_metadata_transfer(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto items = call.path_list_arg("itemPaths");
  const auto destination_root = call.optional_arg<std::string, json::PathCodec>("destinationRootPath");
  using Mappings = std::vector<TransferPathMapping>;
  const auto mappings = call.optional_arg<Mappings>("mappings").value_or(Mappings{});
  auto body = [&] { return inspect_metadata_transfer(root, items, destination_root, mappings); };
  const auto preview = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(preview));
}

core::Task<void> handle_recover_metadata_operation(core::Call call) {
  RecoveryRequest request;
  request.operation_id = call.arg<std::string>("operationId");
  request.index = call.arg<std::uint64_t, json::UsizeCodec>("index");
  request.destination_root_path = call.path_arg("destinationRootPath");
  request.destination_item_path = call.optional_arg<std::string, json::PathCodec>("destinationItemPath");
  // Kept optional, so that the body can tell an absent list from an empty one.
  request.selected_paths = call.optional_arg<std::vector<std::string>>("selectedPaths");
  request.reviewed = call.arg<bool>("reviewed");
  // Unlike in the remap call, both flags must be given here; there is no default to fall back on.
  request.transfer_labels = call.arg<bool>("transferLabels");
  request.transfer_tags = call.arg<bool>("transferTags");
  // Resolved before the body is queued: without a configuration folder the command fails here and
  // no recovery starts.
  const auto journal = value_or_fail(call.app().config_dir()) / kJournalFileName;
  auto body = [&] { return recover_journal_operation(journal, request); };
  const auto waiting = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(waiting));
}

}  // namespace tx::portable_metadata
