// Operations that the interface carries out itself on provider locations,
// given the standing of native ones: each is registered, admitted for its
// whole length (so it holds off closing and update installation), reported
// with "op-start", "op-progress" and "op-complete", and can be paused and
// cancelled at its checkpoints.
//
// `ProviderOperations` is the managed state that holds the admission of
// every active provider operation, by id, from its begin to its finish. Its
// lock is taken before any registry lock, never inside one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "operations/control_table.h"
#include "operations/operation_event_records.h"
#include "operations/operation_registry.h"

namespace tx::core {
class App;
}

namespace tx::operations {

inline constexpr std::string_view kProviderNoLongerActive = "Provider operation is no longer active";

class ProviderOperations {
 public:
  // The operation word must be "copy", "move", "delete", "rename" or "mkdir"
  // ("Invalid provider operation"). Registers the id (the registry's refusal
  // text), admits it (the admission's refusal; the id is unregistered again)
  // and sends "op-start", all under this state's lock, so two begins of one
  // id cannot both pass and no finish overtakes the "op-start".
  Result<void> begin(core::App& app, OperationRegistry& registry, std::string_view op_id,
                     std::string_view operation, std::uint64_t files_total);

  bool is_active(std::string_view op_id) const;

  // Takes the completion's id out, then completes ("op-complete" and its
  // health record), unregisters and releases the admission. "Provider
  // operation is no longer active" for an id not begun or already finished.
  Result<void> finish(core::App& app, OperationRegistry& registry, OpCompletePayload completion);

  // A new page in the main window: no one is left to finish what the old
  // page began. Each such operation is cancelled (a paused checkpoint wakes)
  // and finished as cancelled. Answers the ids it ended.
  std::vector<std::string> end_for_new_page(core::App& app, OperationRegistry& registry);

 private:
  struct Active {
    std::string operation;  // the begin's word, for an end the page did not report
    OperationAdmission admission;
  };
  mutable std::mutex mutex_;
  TextMap<Active> active_;
};

// Between items: "Provider operation is no longer active" for an id not
// registered; waits while the operation is paused; "Operation cancelled"
// once it is cancelled; otherwise reports progress (at most one
// "op-progress" per 80 ms). Blocks: run it on the blocking pool.
Result<void> checkpoint_provider_operation(core::App& app, OperationRegistry& registry,
                                           std::string_view op_id, std::string_view operation,
                                           std::string_view current_item,
                                           std::uint64_t files_processed, std::uint64_t files_total);

// The page hook: ends the provider operations of a page that is gone.
void end_provider_operations_of_old_page(core::App& app);

}  // namespace tx::operations
