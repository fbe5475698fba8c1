// Removing one item and everything below it for good, at once: no prompts,
// no admission, no progress, the first failure ends it. The tree is listed
// first and removed from its end through folders opened without following
// links, as the permanent delete does: a link or a mount point met on the
// way (the item itself included) is removed as itself and what it leads to
// is never touched, so a folder swapped for a link cannot redirect it.
#pragma once

#include <string>

#include "base/error.h"

namespace tx::fileops {

// The error of the listing or of the removal that failed, with its errno.
// What was removed before a failure stays removed.
Result<void> remove_item_tree(const std::string& path);

}  // namespace tx::fileops
