/*
 * Answers the development build query, for which the reply is always false.
 */
#include "core/app_commands.h"

namespace tx::core {

bool is_development_build() { return false; }

void handle_is_development_build(Call& call) { call.reply(is_development_build()); }

}  // namespace tx::core
