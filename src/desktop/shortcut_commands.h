// The shortcut commands (`create_shortcut`, `resolve_shortcut`): synchronous,
// they run on the bridge thread and touch no shared state.
#pragma once

#include "core/call.h"

namespace tx::desktop {

// target, shortcutPath -> null.
void handle_create_shortcut(core::Call& call);
// shortcutPath -> ShortcutTarget.
void handle_resolve_shortcut(core::Call& call);

}  // namespace tx::desktop
