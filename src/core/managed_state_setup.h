// The managed states, registered once at start-up in their fixed order.
#pragma once

#include "core/app.h"

namespace tx::core {

void register_managed_states(App& app);

}  // namespace tx::core
