/*
 * Turns a failed item or an occupied destination into a question for the user, and the answer into
 * a resolution for the caller. Both functions first look at the flags in CopyRunState, then check
 * that the admission is still held, then ask through the registry. An answer for all items sets
 * one of those flags, so a question already settled returns before the admission check.
 */
#include "fileops/copy_prompts.h"

#include "fileops/source_snapshot.h"
#include "operations/operation_registry.h"

namespace tx::fileops {
namespace {

using operations::PromptChoice;

Error run_ending(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

}  // namespace

Result<FailureResolution> prompt_copy_failure(CopyRunState& state, const std::string& source,
                                              std::string failure) {
  if (state.skip_all) return FailureResolution::Skip;
  std::string item_name = item_name_of(source);
  if (state.admission.released()) {
    return fail(run_ending("Copy mutation lease is unavailable before prompt"));
  }
  records::OpPromptPayload question{.op_id = state.op_id,
                                    .operation = "copy",
                                    .item_name = std::move(item_name),
                                    .error = std::move(failure),
                                    .choices = {"retry", "skip", "skip_all", "abort"},
                                    .source_path = source};
  auto answer = state.registry.request_operation_prompt(state.app, state.op_id,
                                                        std::move(question), true);
  // An interrupted prompt is an error and not an Abort, so the run ends with this text instead of
  // a cancelled outcome.
  if (!answer) {
    return fail(run_ending("Copy failure prompt interrupted: " + answer.error().text()));
  }
  switch (answer->choice) {
    case PromptChoice::Retry:
      return FailureResolution::Retry;
    case PromptChoice::Skip:
      return FailureResolution::Skip;
    case PromptChoice::SkipAll:
      // Collisions are still asked about after this, as they look at replace_all, merge and
      // skip_existing instead.
      state.skip_all = true;
      return FailureResolution::Skip;
    case PromptChoice::Abort:
      return FailureResolution::Abort;
    // None of these is offered in the question above; if one arrives, it leaves the switch and
    // ends the run with an error.
    case PromptChoice::Replace:
    case PromptChoice::ReplaceAll:
    case PromptChoice::DeletePermanently:
      break;
  }
  return fail(run_ending("Destination conflict choice cannot resolve a generic copy failure"));
}

Result<CollisionResolution> prompt_copy_collision(CopyRunState& state, const std::string& source,
                                                  const std::string& destination) {
  // Tested first, so Replace wins when replace_all is set together with merge or skip_existing.
  if (state.replace_all) return CollisionResolution::Replace;
  if (state.merge || state.skip_existing) return CollisionResolution::Skip;
  if (state.admission.released()) {
    return fail(run_ending("Copy mutation lease is unavailable before conflict prompt"));
  }
  records::OpPromptPayload question{
      .op_id = state.op_id,
      .operation = "copy",
      .item_name = source,
      .error = "Destination already contains an item with that name",
      .choices = {"replace", "replace_all", "skip", "skip_all", "abort"},
      .prompt_kind = "destination_exists",
      .source_path = source,
      .reason_code = "destination_exists",
      .destination_path = destination};
  auto answer = state.registry.request_operation_prompt(state.app, state.op_id,
                                                        std::move(question), true);
  if (!answer) {
    return fail(run_ending("Copy collision prompt interrupted: " + answer.error().text()));
  }
  switch (answer->choice) {
    case PromptChoice::Retry:
      return fail(run_ending("Generic retry cannot resolve a destination conflict"));
    case PromptChoice::Replace:
      return CollisionResolution::Replace;
    case PromptChoice::ReplaceAll:
      state.replace_all = true;
      return CollisionResolution::Replace;
    case PromptChoice::DeletePermanently:
      return fail(run_ending("Permanent delete cannot resolve a copy conflict"));
    case PromptChoice::Skip:
      return CollisionResolution::Skip;
    case PromptChoice::SkipAll:
      // Kept in merge and not in skip_all, so skipping all existing items does not silence
      // questions about failed copies. run_copy_operation hands merge back as skip_existing_items.
      state.merge = true;
      return CollisionResolution::Skip;
    case PromptChoice::Abort:
      return CollisionResolution::Abort;
  }
  // Reached only by a value with no case above, which counts as an abort.
  return CollisionResolution::Abort;
}

}  // namespace tx::fileops
