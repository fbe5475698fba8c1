// The properties of files as the desktop's file manager shows them, asked
// for over the session bus.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tx::desktop {

// Asks the file manager to show the items' properties (one view for
// several items); fails with the bus's text when nothing answers.
Result<void> show_item_properties(const std::vector<std::string>& paths);

}  // namespace tx::desktop
