// The context-learning commands: synchronous, each with its own connection.
#pragma once

#include "core/call.h"

namespace tx::context {

// Learns one contextual action; null also when it is not learned.
void handle_record_context_action(core::Call& call);
// The learned suggestions for a folder and profile.
void handle_get_context_suggestions(core::Call& call);
// How many log rows and counters the store holds.
void handle_get_context_learning_stats(core::Call& call);
// Forgets everything learned, for every profile.
void handle_clear_context_learning(core::Call& call);

}  // namespace tx::context
