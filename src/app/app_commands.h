// Commands of the application core itself.
#pragma once

#include "core/call.h"

namespace tx::app {

// Release builds only: the interface hides its developer tools on false.
bool is_development_build();

void handle_is_development_build(core::Call& call);

}  // namespace tx::app
