/*
 * Runs each metadata journal command as one call of a journal step. A handler reads its arguments
 * and resolves the journal path first, then hands a closure over these locals to the blocking pool
 * and awaits it. The step's result passes through succeeded_or_fail or value_or_fail ahead of the
 * reply, so an error is dealt with before null or a value is sent.
 */
#include "portable_metadata/journal_commands.h"

#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/retire_omitted.h"
#include "portable_metadata/root_backups.h"

namespace tx::portable_metadata {
namespace {

std::filesystem::path journal_path(const core::Call& call) {
  // A failed lookup of the configuration folder ends the command here, before a body is queued.
  return value_or_fail(call.app().config_dir()) / kJournalFileName;
}

}  // namespace

core::Task<void> handle_prepare_metadata_operation(core::Call call) {
  const auto operation_id = call.arg<std::string>("operationId");
  const auto requests = call.arg<std::vector<JournalRequest>>("requests");
  const auto journal = journal_path(call);
  // The closure borrows the locals by reference. They live in the coroutine frame, which lasts
  // through the awaited call, so the co_await has to stay in this function; a body left running
  // after the handler returned would read dead locals.
  auto body = [&] { return prepare_journal_operation(journal, operation_id, requests); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_record_metadata_file_outcome(core::Call call) {
  const auto operation_id = call.arg<std::string>("operationId");
  const auto outcome = call.arg<FileOutcome>("outcome");
  const auto journal = journal_path(call);
  auto body = [&] { return confirm_file_outcome(journal, operation_id, outcome); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_snapshot_metadata_root(core::Call call) {
  const auto operation_id = call.arg<std::string>("operationId");
  const auto root = call.path_arg("rootPath");
  const auto journal = journal_path(call);
  auto body = [&] { return snapshot_journal_root(journal, operation_id, root); };
  const auto backup = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(backup));
}

core::Task<void> handle_retire_omitted_metadata(core::Call call) {
  const auto operation_id = call.arg<std::string>("operationId");
  const auto index = call.arg<std::uint64_t, json::UsizeCodec>("index");
  const auto journal = journal_path(call);
  auto body = [&] { return retire_omitted_assignments(journal, operation_id, index); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_list_metadata_recovery(core::Call call) {
  const auto journal = journal_path(call);
  auto body = [&] { return list_journal_operations(journal); };
  const auto entries = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(entries));
}

}  // namespace tx::portable_metadata
