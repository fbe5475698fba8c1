/*
 * Joins the copy, move and duplicate commands to the metadata journal. Each handler builds the
 * same receipt step and passes it with the call to the serving function below, which does the file
 * work.
 */
#include "app/metadata_receipt_commands.h"

#include "copyplan/copy_commands.h"
#include "fileops/move_duplicate_commands.h"
#include "portable_metadata/metadata_receipt.h"

namespace tx::app {
namespace {

fileops::MetadataReceiptStep journal_receipt_step() {
  // The lambda captures nothing, so the step can be kept and called after this function has
  // returned.
  return [](core::App& app, const std::string& op_id, const fileops::FileOperationReceipt& receipt,
            const records::FileOperationOutcome& outcome) {
    // Fields are copied by name; one added to the operation type but not listed here would
    // silently keep its default.
    const portable_metadata::NativeFileOperation operation{.sources = receipt.sources,
                                                           .destination = receipt.destination,
                                                           .new_name = receipt.new_name,
                                                           .keep_source = receipt.keep_source};
    return portable_metadata::apply_metadata_receipt(app, op_id, operation, outcome);
  };
}

}  // namespace

core::Task<void> handle_copy_items_v2(core::Call call) {
  // A local of the coroutine lives in its frame, so the step stays valid across the co_await
  // below.
  fileops::MetadataReceiptStep receipt = journal_receipt_step();
  co_await copyplan::serve_copy_items_v2(call, receipt);
}

core::Task<void> handle_copy_item_as_v2(core::Call call) {
  fileops::MetadataReceiptStep receipt = journal_receipt_step();
  co_await copyplan::serve_copy_item_as_v2(call, receipt);
}

core::Task<void> handle_move_items_v2(core::Call call) {
  fileops::MetadataReceiptStep receipt = journal_receipt_step();
  co_await fileops::serve_move_items_v2(call, receipt);
}

core::Task<void> handle_duplicate_item_v2(core::Call call) {
  fileops::MetadataReceiptStep receipt = journal_receipt_step();
  co_await fileops::serve_duplicate_item_v2(call, receipt);
}

}  // namespace tx::app
