// A worker's side of the prompt and the pause: raising a question, waiting
// for its answer, and waiting while the operation is paused.
#include <utility>

#include "core/app.h"
#include "core/health_log.h"
#include "operations/operation_events.h"
#include "operations/operation_health.h"
#include "operations/operation_registry.h"

namespace tx::operations {
namespace {

constexpr Clock::duration kPromptPollStep = std::chrono::milliseconds(100);

std::vector<PromptChoice> offered_choices(const std::vector<std::string>& words) {
  std::vector<PromptChoice> choices;
  choices.reserve(words.size());
  for (const std::string& word : words) {
    // Words that are not answers are left out; answering them fails later.
    if (auto choice = parse_prompt_choice(word)) choices.push_back(*choice);
  }
  return choices;
}

// Clears the waiting prompt from its slot however the prompt ends.
struct SlotReset {
  OperationPromptSlot& slot;
  ~SlotReset() {
    *slot.offered_choices.lock() = std::nullopt;
    *slot.prompt_kind.lock() = std::nullopt;
    *slot.locked_path.lock() = std::nullopt;
  }
};

}  // namespace

Result<std::uint64_t> OperationRegistry::renderer_generation_for_prompt() const {
  auto state = admissions_.lock();
  if (state->renderer_reloading || state->renderer_exit_pending) {
    return std::unexpected(prompt_error(OperationPromptError::RendererInterrupted));
  }
  return state->renderer_generation;
}

Result<PromptAnswer> OperationRegistry::request_operation_prompt(core::App& app,
                                                                 std::string_view id,
                                                                 records::OpPromptPayload payload,
                                                                 bool tie_to_renderer) {
  if (is_operation_cancelled(id)) return PromptAnswer{PromptChoice::Abort, std::nullopt};
  std::optional<std::uint64_t> generation;
  if (tie_to_renderer) generation = TX_TRY(renderer_generation_for_prompt());
  const std::shared_ptr<OperationPromptSlot> slot = prompts_.lock()->find(id);
  if (!slot) return std::unexpected(prompt_error(OperationPromptError::PromptUnavailable));

  // What the slot will hold is made first, so the slot changes only by
  // moves once the question is under way.
  std::vector<PromptChoice> choices = offered_choices(payload.choices);
  std::optional<std::string> kind = payload.prompt_kind;
  std::optional<std::string> locked_path;
  if (kind == "sharing_violation") locked_path = payload.source_path;
  json::Value details = build_prompt_health_record(id, payload.operation, payload.error,
                                                   payload.reason_code, payload.choices.size());

  *slot->choice.lock() = std::nullopt;  // an answer left from before is dropped
  const SlotReset reset{*slot};
  *slot->offered_choices.lock() = std::move(choices);
  *slot->prompt_kind.lock() = std::move(kind);
  *slot->locked_path.lock() = std::move(locked_path);

  core::append_health_event(app, kPromptRequestedRecord, std::move(details));
  broadcast_operation_event(app, kOpPromptEvent, payload);
  const Result<PromptChoice> choice = wait_for_prompt_choice(id, *slot, generation);
  if (!choice) return std::unexpected(choice.error());
  return PromptAnswer{*choice, generation};
}

Result<PromptChoice> OperationRegistry::wait_for_prompt_choice(
    std::string_view id, OperationPromptSlot& slot, std::optional<std::uint64_t> generation) {
  for (;;) {
    // A cancel wins over an answer that arrived at the same time.
    if (is_operation_cancelled(id)) return PromptChoice::Abort;
    if (generation) {
      const Result<std::uint64_t> now = renderer_generation_for_prompt();
      if (!now) return std::unexpected(now.error());
      // The reloaded page knows nothing of a question raised before.
      if (*now != *generation) {
        return std::unexpected(prompt_error(OperationPromptError::RendererInterrupted));
      }
    }
    auto choice = slot.choice.lock();
    if (*choice) return *std::exchange(*choice, std::nullopt);
    clock_->wait_for(slot.choice_changed, choice.lock(), kPromptPollStep);
  }
}

bool OperationRegistry::wait_while_operation_paused(core::App& app, std::string_view id) {
  const std::optional<OperationControl> control = get_operation_control(id);
  if (!control) return false;
  return wait_at_pause_point(*control, app, id, *clock_);
}

}  // namespace tx::operations
