/*
 * Replies to the call at once with a fixed answer.
 */
#include "app/app_commands.h"

namespace tx::app {
using core::Call;


bool is_development_build() { return false; }

void handle_is_development_build(Call& call) { call.reply(is_development_build()); }

}  // namespace tx::app
