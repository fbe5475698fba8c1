// The managed states, registered once at start-up in their fixed order.
#pragma once

#include "core/app.h"

namespace tx::app {

void register_managed_states(core::App& app);

}  // namespace tx::app
